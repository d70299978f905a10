#include "internal/care/fit.h"

#include "base/text.h"
#include "internal/app/folders.h"
#include "internal/app/powershell.h"
#include "internal/care/rename.h"
#include "internal/lineage/lineage.h"
#include "internal/winsys/powershell.h"
#include "platform/win/files.h"

namespace care {

namespace {

// Steps that fail do not stop the script; each writes what became of it. Sizes are in GiB with
// one decimal and a point whatever the PC's language.
// The cmdlets stop on their errors (-ErrorAction Stop) so that the catch reports them; the
// preference stays as it is, since under 'Stop' PowerShell 5.1 turns a native tool's standard
// error (reagentc's, through 2>&1) into a terminating error.
constexpr std::string_view kFitBody = R"PS($inv = [Globalization.CultureInfo]::InvariantCulture
try {
  $part = Get-Partition -DriveLetter C -ErrorAction Stop
  $max = (Get-PartitionSupportedSize -DriveLetter C -ErrorAction Stop).SizeMax
  if ($max -gt $part.Size + 1GB) {
    Resize-Partition -DriveLetter C -Size $max -ErrorAction Stop
    'NOTE extended C: from ' + ($part.Size / 1GB).ToString('0.0', $inv) + ' GB to ' + ($max / 1GB).ToString('0.0', $inv) + ' GB'
  } else {
    'NOTE C: already uses the space next to it'
  }
} catch {
  'NOTE extending C: failed: ' + $_.Exception.Message
}
try {
  $info = (& $Reagentc /info 2>&1 | ForEach-Object { "$_" }) -join ' '
  if ($info -match '(?i)Windows RE status:\s+Enabled') {
    'NOTE Windows RE is enabled'
  } else {
    $enable = (& $Reagentc /enable 2>&1 | ForEach-Object { "$_" }) -join ' '
    'NOTE enabling Windows RE: ' + $enable
  }
} catch {
  'NOTE enabling Windows RE: ' + $_.Exception.Message
}
'OK'
)PS";

std::string markerPath(win::Host& host, std::string_view name) { return win::PathJoin(app::dataDir(host), name); }

}  // namespace

std::string fitScript(const std::string& reagentc) {
  return winsys::Script("fit-hardware", {{"Reagentc", reagentc}}, kFitBody);
}

void markRename(const Logf& logf, win::Host& host) {
  base::Ignore(win::CreateDirectories(host.files(), app::dataDir(host)));  // the write reports the failure
  if (auto st = win::WriteFileAtomic(host.files(), markerPath(host, kRenameMarker), ""); !st) {
    logf(fmt::format("rename: {}", st.error()));
  }
}

void fitToHardware(const Logf& logf, bool machineChanged, win::Host& host) {
  if (machineChanged) {
    lineage::Store{app::dataDir(host), &host.files()}.Forget();
    markRename(logf, host);
  }
  base::Ignore(win::CreateDirectories(host.files(), app::dataDir(host)));  // the write reports the failure
  std::string now = base::FormatRFC3339Nano(base::Time::Now());
  if (auto st = win::WriteFileAtomic(host.files(), markerPath(host, kFitMarker), now); !st) {
    logf(fmt::format("new hardware: {}", st.error()));
  }
}

Work resumeFit(const base::Context& ctx, const Logf& logf, win::Host& host, fitWaits w) {
  std::string marker = markerPath(host, kFitMarker);
  if (!win::Exists(host.files(), marker)) return {};
  return [ctx, logf, &host, w, marker] {
    if (!base::Sleep(ctx, w.delay)) return;  // the service stops: the next start fits
    std::string script = fitScript(winsys::System32("reagentc.exe", host));
    auto out = app::runPowerShell(ctx, script, w.limit, host);
    if (!out) {
      logf(fmt::format("new hardware: {}", out.error()));
      return;
    }
    std::string_view rest = *out;
    while (!rest.empty()) {
      size_t eol = rest.find('\n');
      std::string_view t = base::TrimSpace(rest.substr(0, eol));
      rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
      if (t.starts_with("NOTE ")) logf(fmt::format("new hardware: {}", t.substr(5)));
    }
    if (winsys::ReplyLine(*out, {"OK"}) == "OK") {
      if (auto st = host.files().DeleteFile(marker); !st) logf(fmt::format("new hardware: {}", st.error()));
    }
  };
}

}  // namespace care
