// The few rules every portal record follows when it becomes JSON and back: members in field
// order with three omit rules, and reading that matches keys without regard to case, ignores
// unknown members and leaves missing (or null) members at their zero value.
//
// A record R of this package has `base::Json ToJson(const R&)` and
// `base::Status FromJson(const base::Json&, R&)`; Encode and Decode wrap them for whole bodies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

// Declares the JSON pair of one record.
#define QM_UPLOADAPI_RECORD(R)    \
  base::Json ToJson(const R& r); \
  base::Status FromJson(const base::Json& j, R& r);

namespace uploadapi {

// How a member is left out.
enum class Omit {
  Never,  // always written; an absent record or list is null
  Empty,  // omitempty: left out when false, 0, "", absent or an empty list
  Zero,   // omitzero: a time left out when it is the zero time
};

// Lists written as [] rather than null when they are empty.
enum class EmptyList { Null, Array };

namespace jsonio {

// --- writing -------------------------------------------------------------------------------

inline void Put(base::Json& o, const char* key, const std::string& v, Omit omit = Omit::Never) {
  if (omit == Omit::Empty && v.empty()) return;
  o[key] = v;
}
inline void Put(base::Json& o, const char* key, int64_t v, Omit omit = Omit::Never) {
  if (omit == Omit::Empty && v == 0) return;
  o[key] = v;
}
inline void Put(base::Json& o, const char* key, bool v, Omit omit = Omit::Never) {
  if (omit == Omit::Empty && !v) return;
  o[key] = v;
}
inline void Put(base::Json& o, const char* key, const base::Time& v, Omit omit = Omit::Never) {
  if (omit == Omit::Zero && v.IsZero()) return;
  o[key] = base::FormatRFC3339Nano(v);
}
inline void Put(base::Json& o, const char* key, const std::map<std::string, std::string>& v,
                Omit omit = Omit::Never) {
  if (omit == Omit::Empty && v.empty()) return;
  if (v.empty()) {
    o[key] = nullptr;
    return;
  }
  base::Json m = base::Json::object();
  for (const auto& [k, val] : v) m[k] = val;
  o[key] = std::move(m);
}
template <class R>
void Put(base::Json& o, const char* key, const std::optional<R>& v, Omit omit = Omit::Never) {
  if (!v) {
    if (omit == Omit::Never) o[key] = nullptr;
    return;
  }
  o[key] = ToJson(*v);
}
template <class T>
void Put(base::Json& o, const char* key, const std::vector<T>& v, Omit omit = Omit::Never,
         EmptyList empty = EmptyList::Null) {
  if (v.empty()) {
    if (omit == Omit::Empty) return;
    o[key] = empty == EmptyList::Array ? base::Json::array() : base::Json(nullptr);
    return;
  }
  base::Json a = base::Json::array();
  for (const T& x : v) {
    if constexpr (std::is_same_v<T, std::string>) {
      a.push_back(x);
    } else {
      a.push_back(ToJson(x));
    }
  }
  o[key] = std::move(a);
}

// --- reading -------------------------------------------------------------------------------

base::Status Read(const base::Json& v, std::string& out);
base::Status Read(const base::Json& v, int64_t& out);
base::Status Read(const base::Json& v, bool& out);
base::Status Read(const base::Json& v, base::Time& out);
base::Status Read(const base::Json& v, std::map<std::string, std::string>& out);

template <class R>
base::Status Read(const base::Json& v, R& out)
  requires requires(const base::Json& j, R& r) { FromJson(j, r); }
{
  return FromJson(v, out);
}
template <class R>
base::Status Read(const base::Json& v, std::optional<R>& out) {
  R r{};
  if (auto st = Read(v, r); !st) return st;
  out = std::move(r);
  return {};
}
template <class T>
base::Status Read(const base::Json& v, std::vector<T>& out) {
  if (!v.is_array()) return base::Fail("expected an array");
  out.clear();
  out.reserve(v.size());
  for (const base::Json& x : v) {
    T item{};
    if (!x.is_null()) {
      if (auto st = Read(x, item); !st) return st;
    }
    out.push_back(std::move(item));
  }
  return {};
}

// Reads the members of one object; the first failure is kept and names its key.
class Reader {
 public:
  explicit Reader(const base::Json& obj) : obj_(obj) {
    if (!obj.is_object() && !obj.is_null()) err_ = base::Errorf("json: expected an object");
  }
  template <class T>
  Reader& operator()(std::string_view key, T& field) {
    if (err_ || !obj_.is_object()) return *this;
    const base::Json* v = base::Member(obj_, key);
    if (v == nullptr || v->is_null()) return *this;
    if (auto st = Read(*v, field); !st) err_ = base::Errorf("json: member {}: {}", base::Quote(key), st.error());
    return *this;
  }
  base::Status Status() const {
    if (err_) return base::Fail(*err_);
    return {};
  }

 private:
  const base::Json& obj_;
  std::optional<base::Error> err_;
};

}  // namespace jsonio

// A whole body: compact JSON of a record.
template <class R>
std::string Encode(const R& r) {
  return base::DumpJSON(ToJson(r));
}

// Parses a body into a record.
template <class R>
base::Status Decode(std::string_view text, R& out) {
  auto j = base::ParseJSON(text);
  if (!j) return base::Fail(j.error());
  return FromJson(*j, out);
}
template <class R>
base::Result<R> Decode(std::string_view text) {
  R r{};
  if (auto st = Decode(text, r); !st) return base::Fail(st.error());
  return r;
}

}  // namespace uploadapi
