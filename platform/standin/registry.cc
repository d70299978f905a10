#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinRegistry : public win::Registry {
 public:
  explicit StandinRegistry(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Registry> NewRegistry(Host& host) { return std::make_unique<StandinRegistry>(host); }

}  // namespace standin
