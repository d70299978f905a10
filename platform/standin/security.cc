#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinSecurity : public win::Security {
 public:
  explicit StandinSecurity(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Security> NewSecurity(Host& host) { return std::make_unique<StandinSecurity>(host); }

}  // namespace standin
