#include "internal/usbstick/usbstick.h"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/record.h"
#include "base/text.h"

namespace usbstick {

constexpr base::Field<Volume> kVolume[] = {
    base::F<&Volume::Label>("label", base::kOmitEmpty),
    base::F<&Volume::FileSystem>("fs", base::kOmitEmpty),
    base::F<&Volume::Paths>("paths", base::kOmitEmpty)};
QM_JSON_RECORD(Volume, kVolume)

constexpr base::Field<Disk> kDisk[] = {
    base::F<&Disk::ID>("id"),
    base::F<&Disk::Number>("number"),
    base::F<&Disk::Model>("model"),
    base::F<&Disk::Serial>("serial", base::kOmitEmpty),
    base::F<&Disk::Bus>("bus"),
    base::F<&Disk::Size>("size"),
    base::F<&Disk::Sector>("sector"),
    base::F<&Disk::Removable>("removable", base::kOmitEmpty),
    base::F<&Disk::Volumes>("volumes", base::kOmitEmpty),
    base::F<&Disk::System>("system", base::kOmitEmpty),
    base::F<&Disk::Refused>("refused", base::kOmitEmpty)};
QM_JSON_RECORD(Disk, kDisk)

base::Status Check(const Disk& d, int64_t needed) {
  if (d.System) return base::Fail("Windows runs from this disk");
  if (d.Bus != "USB") return base::Fail("not a USB disk ({})", d.Bus.empty() ? "unknown connection" : d.Bus);
  if (d.Size < 1) return base::Fail("no medium in the drive");
  if (d.Size > kMaxDiskSize) return base::Fail("larger than {} GB: probably not a USB stick", kMaxDiskSize >> 30);
  if (needed > 0 && d.Size < needed) return base::Fail("too small: {} is needed", Human(needed));
  if (d.Sector != 512 && d.Sector != 4096) return base::Fail("unusual sector size {}", d.Sector);
  return {};
}

std::string Fingerprint(const Disk& d) {
  std::string text = d.Bus;
  text += '\0';
  text += d.Model;
  text += '\0';
  text += d.Serial;
  text += '\0';
  text += std::to_string(d.Size);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), 8));
}

namespace {

std::string describeVolume(const Volume& v) {
  std::string out = fmt::format("{}", fmt::join(v.Paths, " "));
  if (!v.Label.empty()) out = std::string(base::TrimSpace(out + " " + v.Label));
  if (out.empty()) out = v.FileSystem;
  if (out.empty()) out = "a volume";
  return out;
}

}  // namespace

std::string Describe(const Disk& d) {
  std::string out = fmt::format("{}, {}", d.Model.empty() ? "USB disk" : d.Model, Human(d.Size));
  if (!d.Volumes.empty()) {
    std::vector<std::string> parts;
    for (const auto& v : d.Volumes) parts.push_back(describeVolume(v));
    out += " (" + fmt::format("{}", fmt::join(parts, ", ")) + ")";
  }
  return out;
}

std::string Human(int64_t bytes) {
  constexpr int64_t kMiB = int64_t{1} << 20, kGiB = int64_t{1} << 30;
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  if (bytes >= 1 && bytes < kMiB) return fmt::format("{} KB", bytes / 1024);
  return fmt::format("{} MB", bytes / kMiB);
}

}  // namespace usbstick
