// Test helpers of the container: a sink in memory with failure switches, a reader over bytes
// with failing offsets, and a parser that takes a finished image apart.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "internal/plyx/capture.h"
#include "internal/plyx/format.h"
#include "internal/plyx/writer.h"

namespace plyx::testing {

// Nothing here is locked. Writer calls Write from its sink task, so a test sets the switches
// before NewWriter and reads the fields after Finish or Abort has joined the tasks.
class MemSink : public Sink {
 public:
  base::Result<size_t> Write(std::span<const std::byte> d) override {
    // Counted before the switch is tested, so a refused attempt shows up too.
    writes++;
    if (failWrite) return base::Fail(base::Error("disk on fire"));
    data.insert(data.end(), d.begin(), d.end());
    return d.size();
  }
  base::Status Commit() override {
    commits++;
    if (failCommit) return base::Fail(base::Error("commit refused"));
    return {};
  }
  void Abort() override { aborts++; }

  std::vector<std::byte> data;
  int writes = 0, commits = 0, aborts = 0;
  bool failWrite = false, failCommit = false;
};

class MemReader : public base::ReaderAt {
 public:
  explicit MemReader(std::vector<std::byte> d) : data(std::move(d)) {}
  base::Status ReadAt(std::span<std::byte> buf, int64_t off) override {
    // Refused reads count as well.
    reads++;
    {
      std::lock_guard l(mu);
      // Matches only a read that starts at a listed offset. With 4096 listed, a read of 8192 bytes
      // from 0 succeeds.
      if (failAt.contains(off)) return base::Fail(base::Error("bad sector"));
    }
    // The sign is tested first, because a negative offset would wrap to a huge size_t. A range
    // that runs past the end fails whole, with nothing copied.
    if (off < 0 || size_t(off) + buf.size() > data.size()) return base::Fail(base::Error("short read"));
    std::memcpy(buf.data(), data.data() + off, buf.size());
    // Runs after a successful read with mu released, so the callback can lock mu and change failAt
    // without a deadlock.
    if (onRead) onRead();
    return {};
  }
  std::vector<std::byte> data;
  std::mutex mu;
  std::set<int64_t> failAt;  // source offsets whose reads fail
  std::atomic<int> reads{0};
  std::function<void()> onRead;
};

inline std::vector<std::byte> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 r(seed);
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = r();
    // The last step may be partial: for n = 10, i = 0 copies 8 bytes and i = 8 copies 2.
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// Compressible bytes: text with a counter, so that pieces differ.
inline std::vector<std::byte> TextBytes(size_t n, int seed) {
  std::string s;
  // The seed is the first line number, so seeds 1 and 2 give the same text one line apart.
  for (int i = 0; s.size() < n; i++) s += "line " + std::to_string(i + seed) + " of some text\n";
  s.resize(n);
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

// Hashes in a single call, as a check independent of the writer's hash over successive buffers.
inline std::array<std::byte, 32> Sha256(std::span<const std::byte> d) {
  std::array<std::byte, 32> out{};
  EVP_Digest(d.data(), d.size(), reinterpret_cast<unsigned char*>(out.data()), nullptr, EVP_sha256(), nullptr);
  return out;
}

struct ParsedRecord {
  RecordHeader h;
  std::vector<std::byte> payload;
};

struct ParsedImage {
  uint32_t version = 0;
  std::string metadata;
  std::vector<ParsedRecord> records;  // all records, the trailer last
  std::array<std::byte, 32> digest{};
};

// Takes a finished image apart; fails the test on a framing error.
inline ParsedImage Parse(const std::vector<std::byte>& f) {
  ParsedImage p;
  EXPECT_GE(f.size(), kHeaderSize + kRecordHeaderSize + kDigestSize);
  EXPECT_EQ(std::memcmp(f.data(), kMagic.data(), 8), 0);
  p.version = GetU32(&f[8]);
  uint32_t ml = GetU32(&f[12]);
  p.metadata.assign(reinterpret_cast<const char*>(&f[16]), ml);
  // Metadata starts at 16, behind the magic, the version at 8 and the length at 12. With 7 bytes
  // of it the first record is at 23.
  size_t off = 16 + ml;
  // Needs room for a record header and the digest, so that the digest is not decoded as a record.
  while (off + kRecordHeaderSize + kDigestSize <= f.size()) {
    ParsedRecord r;
    r.h = DecodeRecordHeader(std::span<const std::byte, kRecordHeaderSize>(&f[off], kRecordHeaderSize));
    off += kRecordHeaderSize;
    r.payload.assign(f.begin() + off, f.begin() + off + r.h.PayloadLen);
    off += r.h.PayloadLen;
    bool trailer = r.h.Type == recTrailer;
    p.records.push_back(std::move(r));
    if (trailer) break;
  }
  // The loop stopped at the trailer, so bytes between the trailer and the digest make this sum too
  // small.
  EXPECT_EQ(off + kDigestSize, f.size());
  std::memcpy(p.digest.data(), f.data() + f.size() - kDigestSize, kDigestSize);
  return p;
}

}  // namespace plyx::testing
