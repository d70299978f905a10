#include "internal/uploadapi/jsonio.h"

#include <limits>

namespace uploadapi::jsonio {

base::Status Read(const base::Json& v, std::string& out) {
  if (!v.is_string()) return base::Fail("expected a string");
  out = v.get<std::string>();
  return {};
}

base::Status Read(const base::Json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return base::Fail("number out of range");
    out = static_cast<int64_t>(u);
    return {};
  }
  return base::Fail("expected an integer");
}

base::Status Read(const base::Json& v, bool& out) {
  if (!v.is_boolean()) return base::Fail("expected a boolean");
  out = v.get<bool>();
  return {};
}

base::Status Read(const base::Json& v, base::Time& out) {
  if (!v.is_string()) return base::Fail("expected a time");
  auto t = base::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return base::Fail(t.error());
  out = *t;
  return {};
}

base::Status Read(const base::Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return base::Fail("expected an object");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.value().is_null()) continue;
    if (!it.value().is_string()) return base::Fail("member {}: expected a string", base::Quote(it.key()));
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

}  // namespace uploadapi::jsonio
