// Adding a folder to a zip archive (libzip): every file below it, as "<prefix>/<relative path>"
// with "/" separators, compressed with Deflate and without a modification time.
#pragma once

#include <string_view>

#include <zip.h>

#include "base/error.h"
#include "platform/win/files.h"
#include "platform/win/host.h"

namespace winsys {

// Walks the folder (parents before children, lexical order within a folder) and adds its files
// to `z`, which the caller owns and closes. A file's content is read through `files` when libzip
// writes the entry, at zip_close; a file that cannot be opened fails here.
base::Status ZipDir(zip_t* z, std::string_view folder, std::string_view prefix, win::Files& files);

}  // namespace winsys
