// Records as JSON: one list of fields per record drives both directions. Writing puts the
// members in field order and leaves out what a field's rules say; reading finds each member
// without regard to case (base::Member), ignores members the list does not name, and leaves a
// missing or null member at its zero value.
//
// A record's list lives beside its ToJson/FromJson pair in its own module:
//
//   constexpr base::Field<Port> kPort[] = {
//       base::F<&Port::Name>("name"), base::F<&Port::PortNumber>("portNumber", base::kOmitEmpty)};
//   QM_JSON_RECORD(Port, kPort)
//
// A member may be a string, a bool, an integer of any width, a base::Time (RFC 3339), a map of
// strings, an enum written as its name, std::optional and std::vector of any of these, or
// another record: any type with its own ToJson/FromJson pair, found by argument-dependent lookup.
// An enum E names its values with `std::span<const base::EnumName<E>> EnumNames(E)` beside it
// (found the same way); its first value is the empty one. base::Embed writes a record's members
// into the enclosing object instead of under a key (the way Go embeds a struct).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace base {

// How one field is written and read; combine with |.
enum FieldRule : unsigned {
  // Left out when empty: "", false, 0, the zero time, an absent optional, no items, no entries.
  kOmitEmpty = 1u << 0,
  // An empty list is written as [] (otherwise as null, unless left out).
  kEmptyArray = 1u << 1,
  // A value of the wrong type is passed over as if absent, instead of failing the record.
  kLax = 1u << 2,
  // A time is written in UTC to the second ("2026-12-31T05:31:41Z"); otherwise in its own offset
  // with up to nine fractional digits.
  kUTCSeconds = 1u << 3,
  // Reading fails when the member is missing or null (`json: member "records": missing`).
  kRequired = 1u << 4,
};

// One value of an enum and its name in JSON.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// One member of record R: its key, its rules and how it goes to and from JSON. Made by F or
// Embed; a list of them is a record's whole JSON form.
template <class R>
struct Field {
  std::string_view key;  // empty for an embedded record
  unsigned rules = 0;
  // Adds the member to `obj` unless the rules leave it out.
  void (*write)(Json& obj, const Field& f, const R& r) = nullptr;
  // Reads the member from its value (never null), or an embedded record from the whole object.
  Status (*read)(const Json& v, R& r) = nullptr;
};

namespace record {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {};

using StringMap = std::map<std::string, std::string>;

template <class T>
constexpr bool isInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The scalar parts, out of line.
Json timeValue(const Time& t, unsigned rules);
// Appends `key` to an object without looking for an earlier member of that name: a record's
// keys are distinct, so writing stays linear in the members.
void append(Json& obj, std::string_view key, Json&& v);
Json mapValue(const StringMap& m);
Status read(const Json& v, std::string& out);
Status read(const Json& v, bool& out);
Status read(const Json& v, Time& out);
Status read(const Json& v, StringMap& out);
Status readInteger(const Json& v, int64_t& s, uint64_t& u, bool& isUnsigned);
Error memberError(std::string_view key, const Error& cause);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (isInteger<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.IsZero();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, StringMap> || isVector<T>::value) {
    return v.empty();
  } else if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // a record is always written
  }
}

template <class T>
Json value(const T& v, unsigned rules) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || isInteger<T>) {
    return Json(v);
  } else if constexpr (std::is_enum_v<T>) {
    for (const auto& n : EnumNames(T{})) {
      if (n.value == v) return Json(n.name);
    }
    return Json(std::string());  // a value without a name reads back as the empty one
  } else if constexpr (std::is_same_v<T, Time>) {
    return timeValue(v, rules);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return mapValue(v);
  } else if constexpr (isOptional<T>::value) {
    return v ? value(*v, rules) : Json(nullptr);
  } else if constexpr (isVector<T>::value) {
    if (v.empty()) return (rules & kEmptyArray) ? Json::array() : Json(nullptr);
    Json a = Json::array();
    auto& items = a.get_ref<Json::array_t&>();
    items.reserve(v.size());
    for (const auto& x : v) items.push_back(value(x, rules));
    return a;
  } else {
    return ToJson(v);
  }
}

template <class T>
Status read(const Json& v, T& out) {
  if constexpr (std::is_enum_v<T>) {
    std::string name;
    if (auto st = read(v, name); !st) return st;
    for (const auto& n : EnumNames(T{})) {
      if (EqualFoldASCII(n.name, name)) {
        out = n.value;
        return {};
      }
    }
    return Fail("unknown value {}", Quote(name));
  } else if constexpr (isInteger<T>) {
    int64_t s = 0;
    uint64_t u = 0;
    bool isUnsigned = false;
    if (auto st = readInteger(v, s, u, isUnsigned); !st) return st;
    if (isUnsigned ? !std::in_range<T>(u) : !std::in_range<T>(s)) return Fail("number out of range");
    out = isUnsigned ? static_cast<T>(u) : static_cast<T>(s);
    return {};
  } else if constexpr (isOptional<T>::value) {
    typename T::value_type x{};
    if (auto st = read(v, x); !st) return st;
    out = std::move(x);
    return {};
  } else if constexpr (isVector<T>::value) {
    if (!v.is_array()) return Fail("expected an array");
    out.clear();
    out.reserve(v.size());
    for (const Json& x : v) {
      typename T::value_type item{};
      if (!x.is_null()) {
        if (auto st = read(x, item); !st) return st;
      }
      out.push_back(std::move(item));
    }
    return {};
  } else {
    return FromJson(v, out);
  }
}

template <class P>
struct memberOf;
template <class C, class T>
struct memberOf<T C::*> {
  using Class = C;
  using Type = T;
};

}  // namespace record

// The field of member M under `key`.
template <auto M>
constexpr Field<typename record::memberOf<decltype(M)>::Class> F(std::string_view key, unsigned rules = 0) {
  using R = typename record::memberOf<decltype(M)>::Class;
  return {key, rules,
          [](Json& obj, const Field<R>& f, const R& r) {
            if ((f.rules & kOmitEmpty) && record::isEmpty(r.*M)) return;
            record::append(obj, f.key, record::value(r.*M, f.rules));
          },
          [](const Json& v, R& r) -> Status {
            using record::read;
            return read(v, r.*M);
          }};
}

// The members of the record in member M, written and read at the level of the enclosing record.
// REQUIRES: its keys differ from those of the enclosing record's other fields.
template <auto M>
constexpr Field<typename record::memberOf<decltype(M)>::Class> Embed() {
  using R = typename record::memberOf<decltype(M)>::Class;
  return {{}, 0,
          [](Json& obj, const Field<R>&, const R& r) {
            Json inner = ToJson(r.*M);
            for (auto it = inner.begin(); it != inner.end(); ++it) record::append(obj, it.key(), std::move(*it));
          },
          [](const Json& v, R& r) -> Status { return FromJson(v, r.*M); }};
}

// A member always written as null and passed over when read: room a peer expects, for what the
// record keeps elsewhere.
template <class R>
constexpr Field<R> Null(std::string_view key) {
  return {key, 0, [](Json& obj, const Field<R>& f, const R&) { record::append(obj, f.key, Json(nullptr)); },
          [](const Json&, R&) -> Status { return {}; }};
}

// The JSON object of a record, members in the order of its fields.
template <class R>
Json WriteRecord(const R& r, std::span<const Field<std::type_identity_t<R>>> fields) {
  Json obj = Json::object();
  for (const auto& f : fields) f.write(obj, f, r);
  return obj;
}

// Reads a record from an object (null reads as the zero record). The first failure ends the
// reading, keeps what was read before it and names its member: `json: member "size": expected an
// integer`; something other than an object is "json: expected an object". The rules of a field
// (kLax, kRequired) decide what a wrong or missing member does.
template <class R>
Status ReadRecord(const Json& j, R& r, std::span<const Field<std::type_identity_t<R>>> fields) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail("json: expected an object");
  for (const auto& f : fields) {
    if (f.key.empty()) {
      if (auto st = f.read(j, r); !st) return st;
      continue;
    }
    const Json* v = Member(j, f.key);
    if (v == nullptr || v->is_null()) {
      if (f.rules & kRequired) return Fail(record::memberError(f.key, Errorf("missing")));
      continue;
    }
    if (auto st = f.read(*v, r); !st && !(f.rules & kLax)) return Fail(record::memberError(f.key, st.error()));
  }
  return {};
}

// Parses a whole document into a record; the document must be an object, else the error is
// `notObject`.
template <class R>
Result<R> ParseRecord(std::string_view text, std::string_view notObject = "json: expected an object") {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("{}", notObject);
  R r{};
  if (auto st = FromJson(*j, r); !st) return Fail(st.error());
  return r;
}

}  // namespace base

// Defines the JSON pair of record R from its list of fields (an array of base::Field<R>).
#define QM_JSON_RECORD(R, fields)                                                       \
  base::Json ToJson(const R& r) { return base::WriteRecord(r, std::span(fields)); }     \
  base::Status FromJson(const base::Json& j, R& r) { return base::ReadRecord(j, r, std::span(fields)); }
