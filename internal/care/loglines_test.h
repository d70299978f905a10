// For the care tests: a log function that keeps the lines it receives, from any task.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "internal/care/fit.h"

namespace care {

struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;
  Logf f() {
    return [this](const std::string& m) {
      std::lock_guard l(mu);
      lines.push_back(m);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return lines;
  }
};

}  // namespace care
