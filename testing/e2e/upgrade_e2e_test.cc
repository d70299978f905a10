// The self-upgrade end to end: the built program, installed in a stand-in host and run as the
// service "Quillmoor" through the stand-in's service manager, is offered releases by the fake
// portal, signed with a test key whose public half the program gets as its release key. A newer
// build is verified, downloaded and handed to the upgrade helper, which replaces the executable
// and keeps it once it checks in; a release that never checks in is rolled back while the portal
// answers and kept while it cannot be reached; a failed version is left alone; a bad signature,
// a hash mismatch or an upper-case hash replace nothing.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/task.h"
#include "internal/release/release.h"
#include "platform/standin/standin.h"
#include "platform/win/services.h"
#include "testing/fakeportal/fakeportal.h"
#include "testing/fixtures/fixtures.h"
#include "testing/testhost/testhost.h"
#include "testing/wait/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr char kInstalled[] = "drives/c/Program Files/ferrowick/Quillmoor.exe";
constexpr char kLog[] = "drives/c/ProgramData/ferrowick/logs/upgrade.log";
constexpr char kState[] = "drives/c/ProgramData/ferrowick/state.json";
constexpr char kOld[] = "0.16.2";
constexpr char kNext[] = QM_NEXT_VERSION;

std::string readLinux(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string sha256Hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// An Ed25519 signing key made for the test.
class signingKey {
 public:
  signingKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~signingKey() { EVP_PKEY_free(key_); }
  signingKey(const signingKey&) = delete;
  signingKey& operator=(const signingKey&) = delete;

  std::string publicBase64() const {
    unsigned char pub[32];
    size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key_, pub, &n);
    return base64(pub, n);
  }
  std::string sign(const std::string& msg) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_DigestSignInit(m, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(m, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(m);
    return base64(sig, n);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// An offer as the portal makes it.
struct offer {
  std::string version;
  std::string bytes;           // what the portal serves
  std::string signedHash;      // the manifest's digest; that of `bytes` when empty
  const signingKey* signer = nullptr;
};

class UpgradeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = readLinux(fixtures::BinaryDir() + "/cmd/quillmoor/quillmoor");
    next_ = readLinux(fixtures::BinaryDir() + "/testing/e2e/quillmoor-next");
    if (old_.empty() || next_.empty()) GTEST_SKIP() << "quillmoor and quillmoor-next are not built";
    // Short polls: each check-in, and each offer's turn, comes within two seconds.
    auto portal = fakeportal::Portal::Start({.MaxHold = 2s});
    ASSERT_TRUE(portal) << portal.error();
    portal_ = std::move(*portal);
  }
  void TearDown() override {
    if (host_) standin::ShutDownServices(host_->host());
    host_.reset();
    if (portal_) portal_->Stop();
  }

  // Installs the old program as an installer would and starts it; `healthyMs` is how long the
  // helper waits for a new version to check in.
  void install(int healthyMs) {
    host_ = std::make_unique<testhost::TempHost>(base::Json{
        {"environment",
         {{"QUILLMOOR_PORTAL_URL", portal_->URL()},
          {"QUILLMOOR_PORTAL_PIN", portal_->Pin()},
          {"QUILLMOOR_RELEASE_KEY", key_.publicBase64()},
          {"QUILLMOOR_UPGRADE_WAITS", fmt::format("{},100,20000,3000", healthyMs)}}}});
    host_->Write(kInstalled, old_);
    // A PC that needs no first backup: the upgrade is all that happens.
    host_->Write(kState, R"({"initialDone": true})");
    win::Services& s = host_->host().services();
    auto scm = s.OpenSCManager(win::SC_MANAGER_ALL_ACCESS);
    ASSERT_TRUE(scm);
    win::ServiceHandle manager(&s, *scm);
    win::ServiceConfig cfg;
    cfg.start_type = win::SERVICE_AUTO_START;
    cfg.delayed_auto_start = true;
    cfg.binary_path_name = "\"C:\\Program Files\\ferrowick\\Quillmoor.exe\" service";
    auto svc = s.CreateService(manager.get(), "Quillmoor", cfg);
    ASSERT_TRUE(svc) << svc.error();
    win::ServiceHandle service(&s, *svc);
    ASSERT_TRUE(s.StartService(service.get(), {}));
    ASSERT_TRUE(testwait::Until([&] { return healthyVersion() == kOld; }, 30s, "the first poll", 50ms)) << output();
  }

  // Offers the release in the replies to the next `times` polls. A reply the portal handed to a
  // poll that the agent cut short (it wakes its poll when an upgrade starts or fails) is lost, so
  // an offer that must arrive after such a wake-up is made more than once, as the portal would
  // repeat it.
  void make(const offer& o, int times = 1) {
    release::Manifest m;
    m.Version = o.version;
    m.Arch = "amd64";
    m.SHA256 = o.signedHash.empty() ? sha256Hex(o.bytes) : o.signedHash;
    m.Size = static_cast<int64_t>(o.bytes.size());
    // The message is signed over the digest in lower case, whatever the manifest carries.
    release::Manifest lower = m;
    std::transform(lower.SHA256.begin(), lower.SHA256.end(), lower.SHA256.begin(), [](char c) { return std::tolower(c); });
    m.Signature = (o.signer != nullptr ? *o.signer : key_).sign(lower.Message());
    std::string path = "/download/Quillmoor-" + o.version + ".exe";
    portal_->SetFile(path, o.bytes);
    uploadapi::PollResponse r;
    r.Upgrade = uploadapi::UpgradeOffer{.Manifest = {.Version = m.Version, .Arch = m.Arch, .SHA256 = m.SHA256,
                                                      .Size = m.Size, .Published = base::Time::NowUTC(),
                                                      .Signature = m.Signature},
                                        .URL = path};
    for (int i = 0; i < times; ++i) portal_->QueuePoll(r);
  }

  base::Json state() {
    auto j = base::ParseJSON(host_->Read(kState));
    return j && j->is_object() ? *j : base::Json::object();
  }
  std::string healthyVersion() { return state().value("healthyVersion", ""); }
  std::string failedVersion() {
    base::Json s = state();
    return s.contains("failedUpgrade") ? s["failedUpgrade"].value("version", "") : "";
  }
  std::string failedReason() {
    base::Json s = state();
    return s.contains("failedUpgrade") ? s["failedUpgrade"].value("reason", "") : "";
  }
  std::string log() { return host_->Read(kLog); }
  std::string output() {
    return host_->Read("services/Quillmoor.out") + host_->Read("drives/c/ProgramData/ferrowick/logs/service.log") + log();
  }
  int helpersStarted() {
    std::string p = host_->Read("processes.log");
    int n = 0;
    for (size_t at = 0; (at = p.find("\"upgrade-helper\"", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  win::ServiceStatus status() {
    win::Services& s = host_->host().services();
    auto m = s.OpenSCManager(win::SC_MANAGER_CONNECT);
    if (!m) return {};
    win::ServiceHandle manager(&s, *m);
    auto h = s.OpenService(manager.get(), "Quillmoor", win::SERVICE_QUERY_STATUS);
    if (!h) return {};
    win::ServiceHandle svc(&s, *h);
    auto st = s.QueryServiceStatus(svc.get());
    return st ? *st : win::ServiceStatus{};
  }
  // Waits for the helper's last line.
  bool helperEnds(const std::string& last, std::chrono::seconds limit) {
    return static_cast<bool>(testwait::Until([&] { return log().ends_with(last + "\r\n"); }, limit, last, 100ms));
  }

  signingKey key_;
  std::string old_, next_;
  std::unique_ptr<fakeportal::Portal> portal_;
  std::unique_ptr<testhost::TempHost> host_;
};

TEST_F(UpgradeE2E, TheNewerBuildReplacesTheServiceAndChecksIn) {
  std::vector<double> downtimes;
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      TearDown();
      SetUp();
    }
    install(60000);
    uint32_t oldPid = status().process_id;
    // Watches the service: when the old one stops running and when the new one runs.
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point down{}, up{};
    base::Task watch([&] {
      while (!done) {
        win::ServiceStatus st = status();
        auto now = std::chrono::steady_clock::now();
        if (down == std::chrono::steady_clock::time_point{} && st.current_state != win::SERVICE_RUNNING) down = now;
        if (down != std::chrono::steady_clock::time_point{} && st.current_state == win::SERVICE_RUNNING && st.process_id != oldPid) {
          up = now;
          return;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    make({.version = kNext, .bytes = next_});
    ASSERT_TRUE(helperEnds(fmt::format("upgrade to {} succeeded", kNext), 90s)) << output();
    done = true;
    watch.Join();
    EXPECT_TRUE(host_->Read(kInstalled) == next_);
    EXPECT_TRUE(host_->Read(std::string(kInstalled) + ".prev") == old_);
    EXPECT_EQ(healthyVersion(), kNext);
    EXPECT_EQ(failedVersion(), "");
    EXPECT_NE(log().find(fmt::format("upgrade {} -> {} starting", kOld, kNext)), std::string::npos) << log();
    EXPECT_EQ(status().current_state, win::SERVICE_RUNNING);
    EXPECT_FALSE(host_->Exists(fmt::format("drives/c/ProgramData/ferrowick/updates/Quillmoor-{}.exe", kNext)));
    EXPECT_EQ(helpersStarted(), 1);
    ASSERT_NE(up, std::chrono::steady_clock::time_point{});
    downtimes.push_back(std::chrono::duration<double, std::milli>(up - down).count());
  }
  std::sort(downtimes.begin(), downtimes.end());
  std::printf("service downtime during an upgrade: median %.0f ms (runs: %.0f, %.0f, %.0f ms)\n", downtimes[1],
              downtimes[0], downtimes[1], downtimes[2]);
  RecordProperty("downtime_median_ms", static_cast<int>(downtimes[1]));
}

TEST_F(UpgradeE2E, AReleaseThatNeverChecksInIsRolledBackAndThenLeftAlone) {
  install(6000);
  // The old build labelled as the next version (the bytes at its end differ and change nothing):
  // it runs, but its checks-in name the old version.
  std::string labelled = old_ + "\nlabelled " + kNext + "\n";
  make({.version = kNext, .bytes = labelled});
  std::string reason = fmt::format("the new version did not start correctly; rolled back to {}", kOld);
  ASSERT_TRUE(helperEnds(fmt::format("upgrade to {} failed: {}", kNext, reason), 90s)) << output();
  EXPECT_NE(log().find(fmt::format("{} did not check in within 6s; rolling back to {}", kNext, kOld)), std::string::npos) << log();
  EXPECT_TRUE(host_->Read(kInstalled) == old_);
  EXPECT_EQ(failedVersion(), kNext);
  EXPECT_EQ(failedReason(), reason);
  ASSERT_TRUE(testwait::Until([&] { return status().current_state == win::SERVICE_RUNNING; }, 20s, "the old version", 50ms));

  // The same version offered again within the day is left alone.
  size_t polls = portal_->Polls().size();
  make({.version = kNext, .bytes = labelled}, 3);
  ASSERT_TRUE(testwait::Until([&] { return portal_->Polls().size() >= polls + 4; }, 60s, "the offers' polls", 100ms)) << output();
  std::this_thread::sleep_for(500ms);  // time for an upgrade task that should not start
  EXPECT_EQ(helpersStarted(), 1);
  EXPECT_TRUE(host_->Read(kInstalled) == old_);
  std::string svcLog = host_->Read("drives/c/ProgramData/ferrowick/logs/service.log");
  size_t first = svcLog.find(fmt::format("upgrading to {}", kNext));
  ASSERT_NE(first, std::string::npos) << svcLog;
  EXPECT_EQ(svcLog.find(fmt::format("upgrading to {}", kNext), first + 1), std::string::npos) << svcLog;
}

TEST_F(UpgradeE2E, AReleaseThatCannotReachTheDownPortalIsKept) {
  install(6000);
  std::string labelled = old_ + "\nlabelled " + kNext + "\n";
  make({.version = kNext, .bytes = labelled});
  // Once the new executable is in place, the portal goes away.
  ASSERT_TRUE(testwait::Until([&] { return host_->Read(kInstalled) == labelled; }, 60s, "the new executable", 20ms)) << output();
  portal_->Stop();
  ASSERT_TRUE(helperEnds(fmt::format("{} has not checked in, but the portal is unreachable; keeping it", kNext), 90s)) << output();
  EXPECT_TRUE(host_->Read(kInstalled) == labelled);
  EXPECT_EQ(failedVersion(), "");
  EXPECT_EQ(status().current_state, win::SERVICE_RUNNING);
}

TEST_F(UpgradeE2E, ABadSignatureAHashMismatchOrAnUpperCaseHashReplaceNothing) {
  install(60000);
  signingKey other;
  struct Case {
    offer o;
    std::string reason;
  };
  std::string hash = sha256Hex(next_);
  std::string upper = hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
  const Case cases[] = {
      {{.version = "0.16.3", .bytes = next_, .signer = &other}, "the release signature is not valid"},
      {{.version = "0.16.4", .bytes = next_ + "tampered", .signedHash = sha256Hex(next_ + "tamperee")},
       "the downloaded file does not match the signed release"},
      {{.version = "0.16.5", .bytes = next_, .signedHash = upper}, "invalid release hash or size"},
  };
  for (const Case& c : cases) {
    make(c.o, 3);
    ASSERT_TRUE(testwait::Until([&] { return failedVersion() == c.o.version; }, 60s, c.o.version, 100ms)) << output();
    EXPECT_EQ(failedReason(), c.reason) << c.o.version;
    EXPECT_TRUE(host_->Read(kInstalled) == old_) << c.o.version;
    EXPECT_EQ(helpersStarted(), 0) << c.o.version;
    EXPECT_FALSE(host_->Exists("drives/c/ProgramData/ferrowick/updates/Quillmoor-" + c.o.version + ".exe")) << c.o.version;
  }
  EXPECT_EQ(status().current_state, win::SERVICE_RUNNING);
  EXPECT_FALSE(host_->Exists(kLog));
}

}  // namespace
