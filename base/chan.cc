#include "base/chan.h"

namespace base {
const Error kChanClosed = Error::Sentinel("send on closed channel");
}  // namespace base
