#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinVolumes : public win::Volumes {
 public:
  explicit StandinVolumes(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Volumes> NewVolumes(Host& host) { return std::make_unique<StandinVolumes>(host); }

}  // namespace standin
