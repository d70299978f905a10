/*
 * Checks the JSON type before taking a value, so a mismatch returns a failed Status instead of an
 * nlohmann exception. The messages leave out the record's own key, which ReadRecord puts in front
 * through memberError.
 */
#include "base/record.h"

namespace base::record {

Json timeValue(const Time& t, unsigned rules) {
  return Json((rules & kUTCSeconds) ? FormatRFC3339UTC(t) : FormatRFC3339Nano(t));
}

void append(Json& obj, std::string_view key, Json&& v) {
  // The cast reaches the vector beneath ordered_map, whose own emplace would search for the key;
  // `obj` must already be an object, or get_ref throws.
  static_cast<Json::object_t::Container&>(obj.get_ref<Json::object_t&>()).emplace_back(std::string(key), std::move(v));
}

Json mapValue(const StringMap& m) {
  if (m.empty()) return Json(nullptr);
  Json obj = Json::object();
  for (const auto& [k, v] : m) append(obj, k, Json(v));
  return obj;
}

Status read(const Json& v, std::string& out) {
  if (!v.is_string()) return Fail("expected a string");
  out = v.get_ref<const std::string&>();
  return {};
}

Status read(const Json& v, bool& out) {
  if (!v.is_boolean()) return Fail("expected a boolean");
  out = v.get<bool>();
  return {};
}

Status read(const Json& v, Time& out) {
  if (!v.is_string()) return Fail("expected a time");
  auto t = ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// Replaces what `out` held; a failure midway leaves the entries read so far.
Status read(const Json& v, StringMap& out) {
  if (!v.is_object()) return Fail("expected an object");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return Fail("member {}: expected a string", Quote(it.key()));
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

Status readInteger(const Json& v, int64_t& s, uint64_t& u, bool& isUnsigned) {
  // Must come first: is_number_integer also holds for unsigned values, and 18446744073709551615
  // read as int64_t would become -1.
  if (v.is_number_unsigned()) {
    u = v.get<uint64_t>();
    isUnsigned = true;
    return {};
  }
  if (v.is_number_integer()) {
    s = v.get<int64_t>();
    isUnsigned = false;
    return {};
  }
  return Fail("expected an integer");
}

Error memberError(std::string_view key, const Error& cause) { return Errorf("json: member {}: {}", Quote(key), cause); }

}  // namespace base::record
