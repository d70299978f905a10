#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinDesktop : public win::Desktop {
 public:
  explicit StandinDesktop(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Desktop> NewDesktop(Host& host) { return std::make_unique<StandinDesktop>(host); }

}  // namespace standin
