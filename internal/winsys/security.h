// Token privileges and the protected data folder.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/win/host.h"

namespace winsys {

// The data folder's descriptor: owner Administrators, a protected DACL granting full access to
// LocalSystem and Administrators, inherited by files and subfolders.
inline constexpr std::string_view kSecureDirSDDL = "O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Enables a privilege in the process token; "this account does not hold <name>" when the token
// lacks it.
base::Status EnablePrivilege(std::string_view name, win::Host& host);

// Protects a folder: a folder that is a link (symbolic link, junction, mount point) is first
// moved aside to "<path>.link-<seconds>"; the folder and its "logs" subfolder are created; every
// link below it (symbolic link, junction, mount point, or a file with another name: a hard link)
// is deleted, never followed, before the folder gets kSecureDirSDDL, so that what the folder
// passes on to its children never reaches a link's target; then everything below keeps only what
// it inherits.
base::Status SecureDir(std::string_view path, win::Host& host);

}  // namespace winsys
