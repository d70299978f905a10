// The one JSON convention: nlohmann's ordered_json (members keep the order they were written
// in, so records come out in field order), parsing that returns an error instead of throwing,
// and member lookup that ignores case the way records are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::ordered_json;

// How deep arrays and objects may nest in a document that ParseJSON accepts. Nothing the system
// writes nests deeper than a handful; the bound keeps the tree's recursive operations (copy,
// comparison, compact dump) far from the end of any thread's stack whatever a file or peer sends.
inline constexpr int kMaxJSONDepth = 512;

// Parses one JSON document; trailing bytes other than white space are an error, and so is
// nesting deeper than kMaxJSONDepth ("invalid JSON: nested deeper than 512 levels"), refused
// before any tree is built. Every JSON read from outside comes through here.
Result<Json> ParseJSON(std::string_view text);

// Compact text of a document (no spaces), invalid UTF-8 replaced rather than thrown on.
std::string DumpJSON(const Json& j);
// Indented by two spaces, for files and screens people read: nlohmann's dump(2) text, except that
// the indentation stops growing past 32 levels, so the text stays proportional to the document
// (fully indented, a deep document's text grows with the square of its depth).
std::string DumpJSONIndented(const Json& j);

// The member named `key` of an object: an exact match first, else the first member whose name
// equals it without regard to ASCII case. nullptr when absent or when `obj` is no object.
const Json* Member(const Json& obj, std::string_view key);

}  // namespace base
