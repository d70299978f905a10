// The lineage store: after every successful backup to the portal, the record of that image (its
// upload identity, its file digest and its full manifest) kept in the data folder, so that the
// next image can be incremental; and the rules that turn the portal's answer into the plan of the
// next image.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/plyx/manifest.h"
#include "internal/uploadapi/upload.h"
#include "platform/win/files.h"

namespace lineage {

// The record of the previous image.
struct Last {
  std::string UploadID;  // "uploadId"
  std::string SHA256;    // "sha256": 64 lower-case hexadecimal digits
  plyx::Manifest Manifest;  // kept in "last-backup.manifest"; the JSON carries "Manifest": null
  bool operator==(const Last&) const = default;
};

// What the next image is: its lineage and, for an incremental image, the manifest to compare
// against.
struct Plan {
  plyx::Lineage Lineage;
  std::optional<plyx::Manifest> Prev;
  bool operator==(const Plan&) const = default;
};

// A folder holding "last-backup.json" and "last-backup.manifest".
struct Store {
  std::string Dir;
  win::Files* Files = nullptr;  // the files the store is kept through (required)

  // Replaces the record. Fails with "lineage: incomplete image record" for an empty identity or a
  // digest that is not 32 bytes, touching nothing.
  base::Status Save(std::string_view uploadID, std::span<const std::byte> digest, const plyx::Manifest& m) const;
  // The record, or nothing when the store is missing, damaged or inconsistent.
  std::optional<Last> Load() const;
  // Removes the record so that the next image is full.
  void Forget() const;

  std::string jsonPath() const;
  std::string manifestPath() const;

 private:
  win::Files& files() const;
};

// The parent fields of an upload request.
struct ParentFields {
  std::string Parent;        // CreateRequest::Parent
  std::string ParentSHA256;  // CreateRequest::ParentSHA256
};

// The record's identity and digest unless there is none or a full image is asked for.
ParentFields Request(const std::optional<Last>& last, bool full);

// Incremental only when the portal agrees on exactly the parent the record names.
Plan Decide(const uploadapi::CreateResponse& reply, const std::optional<Last>& last);

base::Json ToJson(const Last& l);
base::Status FromJson(const base::Json& j, Last& l);
// The record's JSON, compact, keys "uploadId", "sha256", "Manifest" in this order.
std::string LastJSON(const Last& l);

}  // namespace lineage
