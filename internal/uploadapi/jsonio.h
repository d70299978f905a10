// Whole portal bodies as records. The records' JSON rules (members in field order with their
// omit rules; reading that matches keys without regard to case, ignores unknown members and
// leaves missing or null members at their zero value) are base/record.h's: each record of this
// package has one list of fields behind its `base::Json ToJson(const R&)` and
// `base::Status FromJson(const base::Json&, R&)`; Encode and Decode wrap them for whole bodies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

// Declares the JSON pair of one record.
#define QM_UPLOADAPI_RECORD(R)    \
  base::Json ToJson(const R& r); \
  base::Status FromJson(const base::Json& j, R& r);

namespace uploadapi {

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
