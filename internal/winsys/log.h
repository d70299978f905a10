// The service's and the upgrade helper's log files: one line per message, "<local time> <message>"
// with the message escaped to one line, the file rotated to ".1" once it is larger than 5 MiB.
// The file is opened and closed for every line, so other processes may write it in between.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/win/host.h"

namespace winsys {

inline constexpr uint64_t kLogRotateSize = 5 * 1024 * 1024;

struct Log {
  std::mutex mu;     // serialises Printf on this log
  std::string Path;  // the log file
  win::Files& files;  // where the file is written

  Log(std::string path, win::Files& f) : Path(std::move(path)), files(f) {}

  // Appends one line; never fails its caller (a line that cannot be written is dropped).
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Write(fmt::format(f, std::forward<Args>(args)...));
  }
  void Write(std::string_view message);
};

}  // namespace winsys
