// logger: the system's log files. Every line is the local time ("2024-05-01 14:03:07.042"), a
// blank, the message and "\r\n", written whole under the logger's lock so that the run, the
// capture engine, the upload's tasks, the agent and the pipe server may all log. Two kinds:
//  - a run log (newLogger): the file is opened once and held; each message is written as it is;
//  - a shared log (newSharedLogger), the service's and the upgrade helper's: the file is opened
//    and closed for every line, so other processes may write it in between; each message is
//    escaped to one line (oneline::Of) and the file is rotated to ".1" once it is larger than
//    kLogRotateSize.
// A logger without a file drops every line, and so does one that was closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/win/files.h"

namespace imaging {

inline constexpr uint64_t kLogRotateSize = 5 * 1024 * 1024;

class logger {
 public:
  // A logger that drops every line.
  logger() = default;
  // A run log on an open file whose next line goes at `end`.
  logger(win::Files* files, win::FileHandle file, uint64_t end);
  // A shared log on the file at `path`.
  struct sharedFile {
    std::string path;
  };
  logger(win::Files& files, sharedFile file);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;
  ~logger() { Close(); }

  // Appends one line; never fails its caller (a line that cannot be written is dropped).
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes one message as a line.
  void line(std::string_view message);
  bool hasFile() const;
  void Close();

 private:
  void writeShared(std::string_view message);

  mutable std::mutex mu_;
  win::Files* files_ = nullptr;
  win::FileHandle file_;  // a run log's file
  uint64_t end_ = 0;      // where the run log's next line goes
  std::string shared_;    // a shared log's path
};

// A run log: opens `path` for appending, creating it if missing; when it cannot be opened the
// logger has no file.
std::unique_ptr<logger> newLogger(std::string_view path, win::Files& files);
// A shared log on `path` (see above); a line that cannot be written is dropped.
std::unique_ptr<logger> newSharedLogger(std::string path, win::Files& files);

}  // namespace imaging
