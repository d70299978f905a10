#include "platform/standin/parts.h"

namespace standin {

namespace {
class StandinPipes : public win::Pipes {
 public:
  explicit StandinPipes(Host& host) : host_(host) {}

 private:
  [[maybe_unused]] Host& host_;
};
}  // namespace

std::unique_ptr<win::Pipes> NewPipes(Host& host) { return std::make_unique<StandinPipes>(host); }

}  // namespace standin
