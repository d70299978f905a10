// The files the program keeps and reads back at start: the agent's "state.json" and the
// lineage record "last-backup.json" with "last-backup.manifest".
#include <cstdlib>

#include "internal/agent/state.h"
#include "internal/lineage/lineage.h"
#include "testing/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::MemFiles files;
  const std::string statePath = "C:\\ProgramData\\Quillmoor\\state.json";
  // The store only points at `files`, so `files` has to be declared first and outlive it.
  lineage::Store store{.Dir = "C:\\ProgramData\\Quillmoor", .Files = &files};
  auto put = [&](const std::string& path, std::span<const std::byte> b) { files.files[path].assign(b.begin(), b.end()); };
  // The order of these three lines fixes the input's layout: state, then lineage record, then the
  // manifest as whatever remains.
  put(statePath, in.piece());
  put(store.jsonPath(), in.piece());
  put(store.manifestPath(), in.rest());

  // The state is used whether or not `err` reports a failure, so it must be fit to serialize in
  // both cases.
  auto [state, err] = agent::LoadState(files, statePath);
  (void)agent::ToJson(state).dump();
  (void)err;
  if (auto last = store.Load()) {
    if (!plyx::sorted(last->Manifest) || last->UploadID.empty()) std::abort();
    (void)lineage::LastJSON(*last);
    (void)lineage::Request(last, false);
  }
  if (files.open != 0) std::abort();
  return 0;
}
