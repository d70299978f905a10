// An image's metadata document and trailer as the tool and the lineage read them.
#include <cstdlib>

#include "internal/plyx/manifest.h"
#include "internal/plyx/writer.h"
#include "testing/fuzz/fuzz.h"
#include "tools/plyx/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  std::string_view trailerText = fuzz::Input::text(in.piece());
  std::string_view metaText = fuzz::Input::text(in.rest());

  if (auto t = plyx::ParseTrailer(trailerText)) {
    auto again = plyx::ParseTrailer(plyx::TrailerJSON(*t));
    if (!again || *again != *t) std::abort();
  }
  if (auto j = base::ParseJSON(metaText)) {
    if (j->is_object()) base::Ignore(plyx::LineageFromJson(*j));  // only that it returns matters
    plyxtool::Image img;
    img.metadata = std::string(metaText);
    img.meta = std::move(*j);
    (void)img.ParentOf();
    (void)plyxtool::DiskSize(img);
  }
  return 0;
}
