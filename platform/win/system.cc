/*
 * Gives GetSystemDirectory a body that fails with ERROR_CALL_NOT_IMPLEMENTED.
 */
#include "platform/win/system.h"

namespace win {

base::Result<std::string> System::GetSystemDirectory() { return base::Fail(Errno(ERROR_CALL_NOT_IMPLEMENTED)); }

}  // namespace win
