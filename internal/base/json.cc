/*
 * Wraps nlohmann's parser and writer so that bad input becomes an error value and bad UTF-8 a
 * replacement character, and looks members up in two passes, exact and then without case.
 */
#include "internal/base/json.h"

#include "internal/base/text.h"

namespace base {

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // nlohmann's messages start with "[json.exception.parse_error.101] "; keep the readable part.
    std::string what = e.what();
    // Without a "] " in the message the whole text is kept.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return Fail("invalid JSON: {}", what);
  }
}

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpJSONIndented(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Document order decides between several matches: in {"Alpha":2,"alpha":3} the key "ALPHA" gives
  // 2.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace base
