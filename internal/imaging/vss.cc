#include "internal/imaging/vss.h"

#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.h"
#include "internal/app/folders.h"
#include "internal/app/powershell.h"
#include "internal/winsys/powershell.h"

namespace imaging {

namespace {

constexpr auto kCreateLimit = std::chrono::seconds(300);
constexpr auto kDeleteLimit = std::chrono::seconds(120);
constexpr auto kFindLimit = std::chrono::seconds(120);
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 in 100-ns units since 1601
constexpr size_t kMaxStateLine = 65536;

const RE2& idPattern() {
  static const RE2 re(R"(\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\})");
  return re;
}
const RE2& devicePattern() {
  static const RE2 re(R"(\\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy[0-9]+)");
  return re;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    i = s.find_first_not_of(base::kWhiteSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(base::kWhiteSpace, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool validShadowID(std::string_view id) { return RE2::FullMatch(id, idPattern()); }
bool validShadowDevice(std::string_view device) { return RE2::FullMatch(device, devicePattern()); }

std::string shadowErrorText(std::string_view code) {
  static constexpr const char* kTexts[] = {
      "access denied",
      "invalid argument",
      "volume not found",
      "volume not supported",
      "unsupported shadow copy context",
      "insufficient storage space for the snapshot",
      "volume is in use",
      "maximum number of shadow copies reached",
      "another shadow copy operation is already in progress",
      "shadow copy provider vetoed the operation",
      "shadow copy provider not registered",
      "shadow copy provider failure",
      "unknown error",
  };
  unsigned n = 0;
  bool digits = !code.empty() && code.size() <= 9;
  for (char c : code) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (digits && n >= 1 && n <= std::size(kTexts)) return kTexts[n - 1];
  return fmt::format("error {}", code);
}

std::string shadowCreateScript(std::string_view volume) {
  return winsys::Script(
      "shadow-create", {{"Volume", std::string(volume)}},
      "$ErrorActionPreference = 'Stop'\r\n"
      "$ProgressPreference = 'SilentlyContinue'\r\n"
      "$r = Invoke-CimMethod -ClassName Win32_ShadowCopy -MethodName Create -Arguments @{ Volume = $Volume; Context = "
      "'ClientAccessible' }\r\n"
      "if ($r.ReturnValue -ne 0) {\r\n"
      "  Write-Output ('ERR ' + $r.ReturnValue)\r\n"
      "  exit 0\r\n"
      "}\r\n"
      "$s = Get-CimInstance -ClassName Win32_ShadowCopy -Filter (\"ID='\" + $r.ShadowID + \"'\")\r\n"
      "Write-Output ('OK ' + $r.ShadowID + ' ' + $s.DeviceObject)\r\n");
}

// `id` is a checked shadow identity (validShadowID): it holds no quote to end the query's.
std::string shadowDeleteScript(std::string_view id) {
  return winsys::Script("shadow-delete", {{"ShadowID", std::string(id)}},
                        "$ErrorActionPreference = 'Stop'\r\n"
                        "$ProgressPreference = 'SilentlyContinue'\r\n"
                        "Get-CimInstance -ClassName Win32_ShadowCopy -Filter (\"ID='\" + $ShadowID + \"'\") | "
                        "Remove-CimInstance\r\n"
                        "Write-Output 'OK'\r\n");
}

std::string shadowFindScript(std::string_view volume, const base::Time& since) {
  // As FILETIME: a number, read the same way whatever the culture of the PC.
  int64_t ft = std::chrono::floor<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since.utc)
                   .time_since_epoch()
                   .count() +
               kFileTimeUnixEpoch;
  return winsys::Script(
      "shadow-find", {{"Volume", std::string(volume)}, {"SinceFileTime", std::to_string(ft)}},
      "$ErrorActionPreference = 'Stop'\r\n"
      "$ProgressPreference = 'SilentlyContinue'\r\n"
      "$since = [DateTime]::FromFileTimeUtc([long]$SinceFileTime)\r\n"
      "$ids = @(Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object { $_.ClientAccessible -and $_.VolumeName "
      "-eq $Volume -and $_.InstallDate -and $_.InstallDate.ToUniversalTime() -ge $since } | ForEach-Object { $_.ID "
      "})\r\n"
      "Write-Output ('OK ' + ($ids -join ' '))\r\n");
}

namespace {

base::Result<shadowCopy> createOnce(const base::Context& ctx, std::string_view volume, win::Host& host) {
  auto out = app::runPowerShell(ctx, shadowCreateScript(volume), kCreateLimit, host);
  if (!out) return base::Fail(out.error());
  std::string line = winsys::ReplyLine(*out, {"OK ", "ERR "});
  auto f = fields(line);
  bool ok = f.size() >= 2 && f[0] == "OK" && validShadowID(f[1]);
  // Recorded before anything else can fail, so a snapshot that exists is never forgotten.
  if (ok) recordShadow(f[1], host);
  if (f.size() == 2 && f[0] == "ERR") return base::Fail("shadow copy failed: {}", shadowErrorText(f[1]));
  if (!ok || f.size() != 3) return base::Fail("unexpected shadow copy reply: {}", base::Quote(base::TrimSpace(*out)));
  if (!validShadowDevice(f[2])) {
    base::Ignore(deleteShadow(f[1], host));  // best-effort clean-up; the next start tries again
    return base::Fail("unexpected shadow copy device {}", base::Quote(f[2]));
  }
  return shadowCopy{std::string(f[1]), std::string(f[2]), std::string(volume)};
}

}  // namespace

base::Result<shadowCopy> createShadow(const base::Context& ctx, std::string_view volume, win::Host& host) {
  const base::Time began = base::Time::NowUTC();
  auto made = createOnce(ctx, volume, host);
  if (!made) removeShadowsSince(volume, began, host);
  return made;
}

base::Result<std::vector<std::string>> findShadows(std::string_view volume, const base::Time& since, win::Host& host) {
  auto out = app::runPowerShell(shadowFindScript(volume, since), kFindLimit, host);
  if (!out) return base::Fail(out.error());
  const std::string line = winsys::ReplyLine(*out, {"OK"});
  auto f = fields(line);
  bool ok = !f.empty() && f[0] == "OK";
  std::vector<std::string> ids;
  for (size_t i = 1; ok && i < f.size(); ++i) {
    ok = validShadowID(f[i]);
    ids.emplace_back(f[i]);
  }
  if (!ok) return base::Fail("unexpected reply: {}", base::Quote(base::TrimSpace(*out)));
  return ids;
}

void removeShadowsSince(std::string_view volume, const base::Time& since, win::Host& host) {
  auto ids = findShadows(volume, since, host);
  if (!ids) return;
  for (const auto& id : *ids) {
    recordShadow(id, host);
    base::Ignore(deleteShadow(id, host));  // best-effort clean-up; the next start tries again
  }
}

base::Status deleteShadow(std::string_view id, win::Host& host) {
  if (!validShadowID(id)) return base::Fail("invalid shadow id {}", base::Quote(id));
  auto out = app::runPowerShell(shadowDeleteScript(id), kDeleteLimit, host);
  if (!out) return base::Fail(out.error());
  if (winsys::ReplyLine(*out, {"OK"}) != "OK") return base::Fail("unexpected reply: {}", base::Quote(base::TrimSpace(*out)));
  forgetShadow(id, host);
  return {};
}

void cleanupOrphanShadows(const std::function<void(const std::string&)>& logf, win::Host& host) {
  for (const auto& id : readShadowState(host)) {
    if (auto st = deleteShadow(id, host); st) {
      logf(fmt::format("removed leftover shadow copy {} from a previous run", id));
    } else {
      logf(fmt::format("could not remove leftover shadow copy {}: {}", id, st.error()));
      forgetShadow(id, host);
    }
  }
}

std::string shadowStatePath(win::Host& host) { return win::PathJoin(app::dataDir(host), "shadows.txt"); }

std::vector<std::string> readShadowState(win::Host& host) {
  auto text = win::ReadWholeFile(host.files(), shadowStatePath(host));
  std::vector<std::string> ids;
  if (!text) return ids;
  std::string_view t = *text;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('\n', i);
    if (j == std::string_view::npos) j = t.size();
    // A line longer than a reader takes ends the reading, as a scanner's limit would.
    if (j - i > kMaxStateLine) break;
    std::string_view line = base::TrimSpace(t.substr(i, j - i));
    if (validShadowID(line)) ids.emplace_back(line);
    i = j + 1;
  }
  return ids;
}

void writeShadowState(const std::vector<std::string>& ids, win::Host& host) {
  std::string path = shadowStatePath(host);
  if (ids.empty()) {
    base::Ignore(host.files().DeleteFile(path));  // best-effort clean-up; what is left is harmless
    return;
  }
  std::string text;
  for (const auto& id : ids) text += id + "\r\n";
  // The callers go on without it; only the clean-up after a crash needs the record.
  base::Ignore(win::WriteFileAtomic(host.files(), path, text));
}

void recordShadow(std::string_view id, win::Host& host) {
  auto ids = readShadowState(host);
  ids.emplace_back(id);
  writeShadowState(ids, host);
}

void forgetShadow(std::string_view id, win::Host& host) {
  auto ids = readShadowState(host);
  std::erase_if(ids, [&](const std::string& s) { return base::EqualFoldASCII(s, id); });
  writeShadowState(ids, host);
}

}  // namespace imaging
