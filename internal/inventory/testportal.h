// Test support of this module: a stand-in PC and a fake portal with a registered device.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <string>
#include <vector>

#include "internal/cloud/client.h"
#include "platform/standin/tools.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/testhost/testhost.h"

namespace inventory {

class PortalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakeportal::Portal::Start({});
    ASSERT_TRUE(p) << p.error();
    portal = std::move(*p);
    auto c = cloud::Client::New(portal->URL(), {portal->Pin()}, h.host().security());
    ASSERT_TRUE(c) << c.error();
    auto r = c->Register(base::Background(), {.Info = {.Computer = "PC1", .ClientVersion = "0.16.2"}});
    ASSERT_TRUE(r) << r.error();
    client = *c;
    client.DeviceToken = r->Token;
  }
  // Answers the script of that name with `out` and exit code `code`; `seen` (when given)
  // receives each run.
  void Script(const std::string& name, std::string out, uint32_t code = 0, std::vector<standin::ScriptRun>* seen = nullptr) {
    standin::OverrideScript(h.host(), name,
                            [out, code, seen](standin::Host&, const base::Context&, const standin::ScriptRun& run,
                                              win::ProcessOutput& o) {
                              if (seen) seen->push_back(run);
                              o.out = out;
                              o.exit_code = code;
                            });
  }
  // The work folder's entries.
  std::vector<std::string> workFiles() {
    std::vector<std::string> names;
    auto l = h.host().files().ListDirectory("C:\\ProgramData\\ferrowick\\work");
    if (l) {
      for (const auto& e : *l) names.push_back(e.name);
    }
    return names;
  }

  testhost::TempHost h;
  std::unique_ptr<fakeportal::Portal> portal;
  cloud::Client client;
};

// The entries of a zip held in memory, in archive order.
inline std::vector<std::pair<std::string, std::string>> zipEntries(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr;
  zip_error_fini(&err);
  EXPECT_NE(z, nullptr);
  if (z == nullptr) {
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (st.size) EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  zip_close(z);
  return out;
}

}  // namespace inventory
