// Shared pieces of the fuzz targets: a reader that takes typed values off the front of a fuzz
// input (running out gives zeros and empty texts, never a failure), and an in-memory win::Files
// that serves files and canned control replies, so a target reaches the real parser through the
// seam exactly as the program does, with no file system in between.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/files.h"
#include "platform/win/types.h"

namespace fuzz {

// Consumes a fuzz input from the front.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const std::byte*>(data)), n_(size) {}
  size_t left() const { return n_; }
  template <typename T>
  T take() {
    T v{};
    size_t k = std::min(sizeof v, n_);
    if (k > 0) std::memcpy(&v, p_, k);
    skip(k);
    return v;
  }
  // Up to `max` bytes.
  std::span<const std::byte> bytes(size_t max) {
    size_t k = std::min(max, n_);
    std::span<const std::byte> s(p_, k);
    skip(k);
    return s;
  }
  // A piece whose length is the next 16-bit value (cut to what is left).
  std::span<const std::byte> piece() { return bytes(take<uint16_t>()); }
  std::span<const std::byte> rest() { return bytes(n_); }
  static std::string_view text(std::span<const std::byte> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  void skip(size_t k) {
    p_ += k;
    n_ -= k;
  }
  const std::byte* p_;
  size_t n_;
};

// Read-only files by path (exact, case-sensitive names) and a queue of control replies that
// every DeviceIoControl takes from, whatever the handle and code. A reply longer than the
// caller's buffer fails with ERROR_MORE_DATA after writing what fits, as Windows does; an empty
// queue answers ERROR_HANDLE_EOF.
class MemFiles : public win::Files {
 public:
  struct Reply {
    std::vector<std::byte> bytes;
    uint32_t error = 0;  // answered instead of the bytes when not 0 (and not ERROR_MORE_DATA)
  };
  std::map<std::string, std::vector<std::byte>, std::less<>> files;
  std::deque<Reply> replies;
  int open = 0;  // handles not yet closed

  base::Result<win::Handle> CreateFile(std::string_view path, uint32_t, uint32_t, uint32_t disposition,
                                       uint32_t) override {
    if (disposition != win::OPEN_EXISTING) return fail(win::ERROR_ACCESS_DENIED);
    auto it = files.find(path);
    if (it == files.end() && !path.starts_with("\\\\")) return fail(win::ERROR_FILE_NOT_FOUND);
    ++open;
    handles_.push_back(it == files.end() ? nullptr : &it->second);
    return win::Handle{handles_.size()};
  }
  base::Status CloseHandle(win::Handle) override {
    --open;
    return {};
  }
  base::Result<size_t> ReadAt(win::Handle h, std::span<std::byte> buf, uint64_t off) override {
    const auto* f = file(h);
    if (f == nullptr) return fail(win::ERROR_INVALID_FUNCTION);
    if (off >= f->size()) return size_t{0};
    size_t k = std::min<uint64_t>(buf.size(), f->size() - off);
    if (k > 0) std::memcpy(buf.data(), f->data() + off, k);
    return k;
  }
  base::Result<size_t> WriteAt(win::Handle, std::span<const std::byte>, uint64_t) override {
    return fail(win::ERROR_ACCESS_DENIED);
  }
  base::Result<size_t> DeviceIoControl(win::Handle, uint32_t, std::span<const std::byte>, std::span<std::byte> out,
                                       size_t* partial) override {
    if (replies.empty()) return fail(win::ERROR_HANDLE_EOF);
    Reply r = std::move(replies.front());
    replies.pop_front();
    if (r.error != 0 && r.error != win::ERROR_MORE_DATA) return fail(r.error);
    size_t k = std::min(out.size(), r.bytes.size());
    if (k > 0) std::memcpy(out.data(), r.bytes.data(), k);
    if (r.error == win::ERROR_MORE_DATA || k < r.bytes.size()) {
      if (k == 0) return fail(win::ERROR_INSUFFICIENT_BUFFER);
      if (partial != nullptr) *partial = k;
      return fail(win::ERROR_MORE_DATA);
    }
    return k;
  }
  base::Status FlushFileBuffers(win::Handle) override { return {}; }
  base::Result<uint64_t> GetFileSize(win::Handle h) override {
    const auto* f = file(h);
    if (f == nullptr) return fail(win::ERROR_INVALID_FUNCTION);
    return uint64_t{f->size()};
  }
  base::Status SetEndOfFile(win::Handle, uint64_t) override { return fail(win::ERROR_ACCESS_DENIED); }
  base::Result<win::HandleFileInfo> GetFileInformationByHandle(win::Handle h) override {
    const auto* f = file(h);
    if (f == nullptr) return fail(win::ERROR_INVALID_FUNCTION);
    win::HandleFileInfo hi;
    hi.attributes = win::FILE_ATTRIBUTE_NORMAL;
    hi.size = f->size();
    hi.links = 1;
    return hi;
  }
  base::Result<win::FileInfo> GetFileInfo(std::string_view path) override {
    auto it = files.find(path);
    if (it == files.end()) return fail(win::ERROR_FILE_NOT_FOUND);
    win::FileInfo fi;
    fi.attributes = win::FILE_ATTRIBUTE_NORMAL;
    fi.size = it->second.size();
    return fi;
  }
  base::Result<std::vector<win::FileInfo>> ListDirectory(std::string_view) override {
    return fail(win::ERROR_PATH_NOT_FOUND);
  }
  base::Status CreateDirectory(std::string_view) override { return fail(win::ERROR_ACCESS_DENIED); }
  base::Status RemoveDirectory(std::string_view) override { return fail(win::ERROR_ACCESS_DENIED); }
  base::Status DeleteFile(std::string_view) override { return fail(win::ERROR_ACCESS_DENIED); }
  base::Status MoveFile(std::string_view, std::string_view, uint32_t) override { return fail(win::ERROR_ACCESS_DENIED); }
  base::Status CreateSymbolicLink(std::string_view, std::string_view, uint32_t) override {
    return fail(win::ERROR_ACCESS_DENIED);
  }
  base::Result<std::string> ReadLink(std::string_view) override { return fail(win::ERROR_NOT_A_REPARSE_POINT); }
  base::Result<win::FreeSpace> GetDiskFreeSpace(std::string_view) override { return fail(win::ERROR_INVALID_FUNCTION); }
  base::Result<std::string> GetFullPathName(std::string_view p) override { return std::string(p); }

 private:
  static std::unexpected<base::Error> fail(uint32_t code) { return base::Fail(win::Errno(code)); }
  const std::vector<std::byte>* file(win::Handle h) const {
    size_t i = static_cast<size_t>(h);
    return i >= 1 && i <= handles_.size() ? handles_[i - 1] : nullptr;
  }
  std::vector<const std::vector<std::byte>*> handles_;
};

}  // namespace fuzz
