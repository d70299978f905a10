#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinProcesses : public win::Processes {
 public:
  explicit StandinProcesses(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Processes> NewProcesses(Host& host) { return std::make_unique<StandinProcesses>(host); }

}  // namespace standin
