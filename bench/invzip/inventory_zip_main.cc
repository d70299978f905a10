// The zip step of the inventory on a stand-in PC: every package folder of the driver store
// (C:\Windows\System32\DriverStore\FileRepository) added as "drivers/<folder>" with zipDir, then
// the manifest, into C:\inventory-bench.zip, exactly as collectInventory writes its zip.
//   inventory_zip_bench HOST_FOLDER [THREADS]
// Prints the seconds the step took and the archive's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/inventory/archive.h"
#include "platform/standin/standin.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: inventory_zip_bench HOST_FOLDER [THREADS]\n");
    return 2;
  }
  int threads = argc > 2 ? std::atoi(argv[2]) : 0;
  auto host = standin::Host::Load(argv[1]);
  if (!host) {
    std::fprintf(stderr, "%s\n", host.error().Text().c_str());
    return 1;
  }
  win::Files& files = (*host)->files();
  const std::string store = "C:\\Windows\\System32\\DriverStore\\FileRepository";
  const std::string out = "C:\\inventory-bench.zip";
  auto t0 = std::chrono::steady_clock::now();
  auto list = files.ListDirectory(store);
  if (!list) {
    std::fprintf(stderr, "listing %s: %s\n", store.c_str(), list.error().Text().c_str());
    return 1;
  }
  std::sort(list->begin(), list->end(), [](const win::FileInfo& a, const win::FileInfo& b) { return a.name < b.name; });
  auto z = inventory::ZipWriter::Create(files, out, threads);
  if (!z) {
    std::fprintf(stderr, "%s\n", z.error().Text().c_str());
    return 1;
  }
  for (const auto& e : *list) {
    if (!e.IsDirectory()) continue;
    if (auto st = inventory::zipDir(**z, win::PathJoin(store, e.name), "drivers/" + e.name, files); !st) {
      std::fprintf(stderr, "%s: %s\n", e.name.c_str(), st.error().Text().c_str());
      return 1;
    }
  }
  if (auto st = (*z)->AddBytes("inventory.json", "{}"); !st) return 1;
  if (auto st = (*z)->Close(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto info = files.GetFileInfo(out);
  std::printf("%.3f %llu\n", secs, info ? static_cast<unsigned long long>(info->size) : 0ULL);
  return 0;
}
