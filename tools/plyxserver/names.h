// The names requests may store under: one plain file name inside the server's folder, never a
// path, never hidden (the server's own state lives in a "." folder), never a ".partial" file.
// The folder is meant to be shared to Windows too, so a name is also one that Windows takes as
// a file and shows as it is: well-formed UTF-8 without control characters or direction marks,
// and no device name such as "CON" or "nul.plyx".
#pragma once

#include <string>
#include <string_view>

namespace plyxserver {

// Empty when `name` may be stored, else why not.
std::string CheckName(std::string_view name);

// The n-th candidate for a name that is taken: "pc-2024-05-01.plyx" -> "pc-2024-05-01-2.plyx".
std::string Numbered(std::string_view name, int n);

}  // namespace plyxserver
