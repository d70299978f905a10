// The names requests may store under: one plain file name inside the server's folder, never a
// path, never hidden (the server's own state lives in a "." folder), never a ".partial" file.
#pragma once

#include <string>
#include <string_view>

namespace plyxserver {

// Empty when `name` may be stored, else why not.
std::string CheckName(std::string_view name);

// The n-th candidate for a name that is taken: "pc-2024-05-01.plyx" -> "pc-2024-05-01-2.plyx".
std::string Numbered(std::string_view name, int n);

}  // namespace plyxserver
