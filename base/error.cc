#include "base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>()) { node_->text = std::move(text); }

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Windows(uint32_t code, std::string text) {
  Error e(std::move(text));
  e.node_->windows_code = code;
  return e;
}

Error Error::Wrap(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_ == target.node_) return true;
  }
  return false;
}

uint32_t WindowsCode(const Error& err) {
  uint32_t code = 0;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->node_->windows_code != 0) code = e->node_->windows_code;
  }
  return code;
}

const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");

}  // namespace base
