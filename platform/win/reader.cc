#include "platform/win/reader.h"

namespace win {

base::Result<std::unique_ptr<FileReader>> FileReader::Open(Files& files, std::string_view path, uint32_t flags) {
  auto h = files.CreateFile(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                            flags == 0 ? FILE_ATTRIBUTE_NORMAL : flags);
  if (!h) return base::Fail(h.error());
  return std::make_unique<FileReader>(FileHandle(&files, *h), std::string(path));
}

base::Status FileReader::ReadAt(std::span<std::byte> buf, int64_t off) {
  if (off < 0) return base::Fail(Errno(ERROR_INVALID_PARAMETER));
  size_t done = 0;
  while (done < buf.size()) {
    auto n = h_.files()->ReadAt(h_.get(), buf.subspan(done), uint64_t(off) + done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      return base::Fail(base::Error::Windows(
          ERROR_HANDLE_EOF,
          fmt::format("read {} at offset {}: reached the end of the file", path_, uint64_t(off) + done)));
    }
    done += *n;
  }
  return {};
}

base::Result<uint64_t> FileReader::Size() { return h_.files()->GetFileSize(h_.get()); }

}  // namespace win
