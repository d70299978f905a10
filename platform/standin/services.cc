#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinServices : public win::Services {
 public:
  explicit StandinServices(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Services> NewServices(Host& host) { return std::make_unique<StandinServices>(host); }

}  // namespace standin
