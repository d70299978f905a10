#include "internal/install/enrolltag.h"

#include <array>
#include <cstring>
#include <vector>

#include "base/json.h"

namespace install {

namespace {

// Reads exactly buf.size() bytes at off.
bool readFull(win::Files& files, win::Handle h, std::span<std::byte> buf, uint64_t off) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = files.ReadAt(h, buf.subspan(done), off + done);
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

}  // namespace

std::pair<std::string, uint64_t> enrollTag(win::Files& files, std::string_view path) {
  auto h = files.CreateFile(path, win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                            win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (!h) return {"", 0};
  win::FileHandle file(&files, *h);
  auto size = files.GetFileSize(*h);
  if (!size || *size < 12) return {"", 0};
  std::array<std::byte, 12> tail;
  if (!readFull(files, *h, tail, *size - 12)) return {"", 0};
  if (std::memcmp(tail.data() + 4, kEnrollMagic.data(), kEnrollMagic.size()) != 0) return {"", 0};
  uint32_t l = 0;
  for (int i = 0; i < 4; ++i) l |= std::to_integer<uint32_t>(tail[static_cast<size_t>(i)]) << (8 * i);
  if (l < 1 || l > kMaxEnrollPayload || l > *size - 12) return {"", 0};
  const uint64_t tagLen = uint64_t{l} + 12;
  std::vector<std::byte> payload(l);
  if (!readFull(files, *h, payload, *size - tagLen)) return {"", 0};
  std::string token;
  auto doc = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (doc && doc->is_object()) {
    if (const base::Json* t = base::Member(*doc, "enrollToken"); t != nullptr && t->is_string()) {
      token = t->get<std::string>();
    }
  }
  return {token, tagLen};
}

}  // namespace install
