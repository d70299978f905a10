#include "internal/lineage/lineage.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/win/host.h"

namespace lineage {

win::Files& Store::files() const { return *Files; }

std::string Store::jsonPath() const { return win::PathJoin(Dir, "last-backup.json"); }
std::string Store::manifestPath() const { return win::PathJoin(Dir, "last-backup.manifest"); }

std::string LastJSON(const Last& l) {
  base::Json j = base::Json::object();
  j["uploadId"] = l.UploadID;
  j["sha256"] = l.SHA256;
  j["Manifest"] = nullptr;  // the pieces live in the manifest file
  return base::DumpJSON(j);
}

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
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Last l;
  const base::Json* id = base::Member(*j, "uploadId");
  const base::Json* sum = base::Member(*j, "sha256");
  if (id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::nullopt;
    l.UploadID = id->get<std::string>();
  }
  if (sum != nullptr && !sum->is_null()) {
    if (!sum->is_string()) return std::nullopt;
    l.SHA256 = sum->get<std::string>();
  }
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
