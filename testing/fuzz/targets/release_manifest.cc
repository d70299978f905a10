// The release manifest of an upgrade offer: decoded, its version read and its signature checked
// under a fixed key (the seeds are signed with the key's private half).
#include <cstdlib>

#include "internal/release/release.h"
#include "internal/uploadapi/uploadapi.h"
#include "testing/fuzz/fuzz.h"

namespace {
constexpr const char* kHash = "abababababababababababababababababababababababababababababababab";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const release::PublicKey key = *release::ParsePublicKey("0SLAnaPQ/Ip7h+drJssWPwEtNesJC+gXb8BI4ViRiyI=");
  fuzz::Input in(data, size);
  auto offer = uploadapi::Decode<uploadapi::UpgradeOffer>(fuzz::Input::text(in.rest()));
  if (!offer) return 0;
  const auto& m = offer->Manifest;
  release::Manifest rm{.Version = m.Version, .Arch = m.Arch, .SHA256 = m.SHA256, .Size = m.Size,
                       .Published = m.Published, .Signature = m.Signature};
  // Only the seed's own fields carry a valid signature: nothing else the fuzzer makes may verify.
  if (rm.Verify(key) && rm.Message() != "ferrowick Quillmoor release v1\nversion=0.17.0\narch=amd64\nsha256=" +
                                             std::string(kHash) + "\nsize=4096\n") {
    std::abort();
  }
  (void)release::ParseVersion(rm.Version);
  (void)release::Newer(rm.Version, "0.16.2");
  base::Ignore(release::ParsePublicKey(m.Signature));  // only that it returns matters
  return 0;
}
