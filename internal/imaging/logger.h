// logger: the run log of one imaging run. Every line is the local time
// ("2024-05-01 14:03:07.042"), a blank, the message and "\r\n", written whole under the
// logger's lock so that the run, the capture engine and the upload's tasks may all log. A logger
// without a file drops every line.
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

class logger {
 public:
  // A logger that drops every line.
  logger() = default;
  logger(win::Files* files, win::FileHandle file, uint64_t end);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;
  ~logger() { Close(); }

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    line(fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes one message as a line.
  void line(std::string_view message);
  bool hasFile() const;
  void Close();

 private:
  mutable std::mutex mu_;
  win::Files* files_ = nullptr;
  win::FileHandle file_;
  uint64_t end_ = 0;  // where the next line goes
};

// Opens `path` for appending, creating it if missing; when it cannot be opened the logger has no
// file.
std::unique_ptr<logger> newLogger(std::string_view path, win::Files& files);

}  // namespace imaging
