#include "internal/lineage/lineage.h"

#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "platform/win/host.h"

namespace lineage {

win::Files& Store::files() const { return *Files; }

std::string Store::jsonPath() const { return win::PathJoin(Dir, "last-backup.json"); }
std::string Store::manifestPath() const { return win::PathJoin(Dir, "last-backup.manifest"); }

// The pieces live in the manifest file; the record keeps their place as null.
constexpr base::Field<Last> kLast[] = {
    base::F<&Last::UploadID>("uploadId"),
    base::F<&Last::SHA256>("sha256"),
    base::Null<Last>("Manifest")};
QM_JSON_RECORD(Last, kLast)

std::string LastJSON(const Last& l) { return base::DumpJSON(ToJson(l)); }

base::Status Store::Save(std::string_view uploadID, std::span<const std::byte> digest, const plyx::Manifest& m) const {
  if (uploadID.empty() || digest.size() != 32) return base::Fail("lineage: incomplete image record");
  win::Files& f = files();
  // No record may point at a manifest that is being replaced.
  base::Ignore(f.DeleteFile(jsonPath()));
  if (auto st = plyx::WriteManifestFile(manifestPath(), m, f); !st) return st;
  Last l{.UploadID = std::string(uploadID), .SHA256 = base::Hex(digest)};
  return win::WriteFileAtomic(f, jsonPath(), LastJSON(l));
}

std::optional<Last> Store::Load() const {
  win::Files& f = files();
  auto text = win::ReadWholeFile(f, jsonPath());
  if (!text) return std::nullopt;
  auto read = base::ParseRecord<Last>(*text);
  if (!read) return std::nullopt;
  Last l = std::move(*read);
  if (l.UploadID.empty() || l.SHA256.size() != 64) return std::nullopt;
  auto m = plyx::ReadManifestFile(manifestPath(), f);
  if (!m) return std::nullopt;
  l.Manifest = std::move(*m);
  return l;
}

void Store::Forget() const {
  win::Files& f = files();
  base::Ignore(f.DeleteFile(jsonPath()));  // best-effort clean-up; what is left is harmless
  base::Ignore(f.DeleteFile(manifestPath()));  // best-effort clean-up; what is left is harmless
}

ParentFields Request(const std::optional<Last>& last, bool full) {
  if (!last || full) return {};
  return {.Parent = last->UploadID, .ParentSHA256 = last->SHA256};
}

Plan Decide(const uploadapi::CreateResponse& reply, const std::optional<Last>& last) {
  if (reply.Incremental && last && reply.Parent == last->UploadID) {
    return Plan{.Lineage = {.Kind = "incremental", .Parent = plyx::Parent{.ID = last->UploadID, .SHA256 = last->SHA256}},
                .Prev = last->Manifest};
  }
  return Plan{.Lineage = {.Kind = "full"}};
}

}  // namespace lineage
