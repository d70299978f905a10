// The one JSON convention: nlohmann's ordered_json (members keep the order they were written
// in, so records come out in field order), parsing that returns an error instead of throwing,
// and member lookup that ignores case the way records are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// Parses one JSON document; trailing bytes other than white space are an error.
Result<Json> ParseJSON(std::string_view text);

// Compact text of a document (no spaces), invalid UTF-8 replaced rather than thrown on.
std::string DumpJSON(const Json& j);
// Indented by two spaces, for files people read.
std::string DumpJSONIndented(const Json& j);

// The member named `key` of an object: an exact match first, else the first member whose name
// equals it without regard to ASCII case. nullptr when absent or when `obj` is no object.
const Json* Member(const Json& obj, std::string_view key);

}  // namespace base
