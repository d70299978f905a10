/*
 * Turns an assignment into an installed driver, an installed printer or both, and a report of what
 * was done. deployAssignment creates a temporary folder, passes it to installDriver and then
 * installPrinter, and removes it on return; a failed driver step ends the run before the printer.
 * Both steps answer with an Outcome, whose Err is true on success, so "!o.Err" means failure. The
 * PowerShell scripts get their values through environment entries and answer in marked lines, and
 * a missing "OK" line counts as failure even when the process exits with 0.
 */
#include "internal/inventory/deploy.h"

#include <random>

#include "base/scope.h"
#include "base/text.h"
#include "internal/app/hiddencmd.h"
#include "internal/app/powershell.h"
#include "internal/inventory/archive.h"
#include "internal/winsys/powershell.h"

namespace inventory {

// Every value comes from the environment, never from the script's text. A port of the same
// name that is no TCP/IP port, or points to another printer, is left alone for one named with
// "_qx".
const std::string_view kPrinterInstallScript = R"ps(# quillmoor: printer-install

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$name = [string]$env:QX_NAME
$driver = [string]$env:QX_DRIVER
$portName = [string]$env:QX_PORT
$address = [string]$env:QX_HOST
if (-not (Get-PrinterDriver -Name $driver -ErrorAction SilentlyContinue)) {
  try {
    Add-PrinterDriver -Name $driver
  } catch {
    'ERR the printer driver "' + $driver + '" is not on this PC and could not be added: ' + $_.Exception.Message
    exit 0
  }
  'NOTE added printer driver ' + $driver
}
$port = Get-PrinterPort -Name $portName -ErrorAction SilentlyContinue
if ($port -and ($port.CimClass.CimClassName -ne 'MSFT_TcpIpPrinterPort' -or
    ([string]$port.PrinterHostAddress -ne '' -and [string]$port.PrinterHostAddress -ne $address))) {
  $portName = $portName + '_qx'
  $port = Get-PrinterPort -Name $portName -ErrorAction SilentlyContinue
}
if (-not $port) {
  if ($env:QX_PROTO -eq 'lpr') {
    Add-PrinterPort -Name $portName -LprHostAddress $address -LprQueueName ([string]$env:QX_QUEUE) -LprByteCounting:($env:QX_BYTES -eq '1')
  } elseif ($env:QX_SNMP -eq '1') {
    Add-PrinterPort -Name $portName -PrinterHostAddress $address -PortNumber ([int]$env:QX_PORTNUM) -SNMP ([int]$env:QX_SNMPINDEX) -SNMPCommunity ([string]$env:QX_COMMUNITY)
  } else {
    Add-PrinterPort -Name $portName -PrinterHostAddress $address -PortNumber ([int]$env:QX_PORTNUM)
  }
  'NOTE added port ' + $portName
}
if (Get-Printer -Name $name -ErrorAction SilentlyContinue) {
  Set-Printer -Name $name -DriverName $driver -PortName $portName
  'NOTE updated the existing printer ' + $name
} else {
  Add-Printer -Name $name -DriverName $driver -PortName $portName
  'NOTE added printer ' + $name
}
if ($env:QX_LOCATION) { Set-Printer -Name $name -Location ([string]$env:QX_LOCATION) }
if ($env:QX_COMMENT) { Set-Printer -Name $name -Comment ([string]$env:QX_COMMENT) }
'OK'
)ps";

// Stops at the first error, so "OK" is reached only after the ticket was applied. -Raw reads the
// file as one string, as -PrintTicketXml needs, where Get-Content would otherwise give an array of
// lines. -LiteralPath keeps characters such as [ ] in the path from acting as wildcards.
const std::string_view kPrinterSettingsScript = R"ps(# quillmoor: printer-settings

$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$ticket = Get-Content -LiteralPath $env:QX_TICKET -Raw -Encoding UTF8
Set-PrintConfiguration -PrinterName ([string]$env:QX_NAME) -PrintTicketXml $ticket
'OK'
)ps";

std::string lastBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The mark is "…" in UTF-8 and comes on top of n: 600 bytes cut to 500 give a result of 503.
  return "\xE2\x80\xA6" + std::string(s.substr(s.size() - n));
}

std::vector<std::string> printerEnv(const Printer& p) {
  const Port& port = p.Port;
  std::string portName = port.Name.empty() ? "IP_" + port.Host : port.Name;
  // The names must match those the install script reads. SNMP is switched on only with a community
  // to go with it, and an index below 1 is sent as 1. Every entry is present even when its value
  // is empty; the script skips an empty location or comment.
  return {"QX_NAME=" + p.Name,
          "QX_DRIVER=" + p.DriverName,
          "QX_PORT=" + portName,
          "QX_HOST=" + port.Host,
          "QX_PORTNUM=" + std::to_string(port.PortNumber),
          "QX_PROTO=" + port.Protocol,
          "QX_QUEUE=" + port.Queue,
          std::string("QX_BYTES=") + (port.LprByteCounting ? "1" : "0"),
          std::string("QX_SNMP=") + (port.SNMPEnabled && !port.SNMPCommunity.empty() ? "1" : "0"),
          "QX_SNMPINDEX=" + std::to_string(port.SNMPIndex < 1 ? 1 : port.SNMPIndex),
          "QX_COMMUNITY=" + port.SNMPCommunity,
          "QX_LOCATION=" + p.Location,
          "QX_COMMENT=" + p.Comment};
}

// Collects the notes in a pass of its own, before looking for the verdict, so that they survive a
// refusal or a script that broke off.
printerReply readPrinterReply(std::string_view output) {
  printerReply r;
  size_t i = 0;
  // "<=" lets the loop take a last line without a newline and an empty output. For "a\nb" i runs
  // 0, 2, 4 and stops past the size of 3; after a trailing newline it reads one empty line, which
  // is no note.
  while (i <= output.size()) {
    size_t j = output.find('\n', i);
    if (j == std::string_view::npos) j = output.size();
    // Trimming also drops the "\r" of Windows line ends.
    std::string_view line = base::TrimSpace(output.substr(i, j - i));
    if (line.starts_with("NOTE ")) {
      if (!r.Notes.empty()) r.Notes += "; ";
      r.Notes += line.substr(5);
    }
    i = j + 1;
  }
  // A refusal outweighs an "OK" elsewhere in the output.
  if (std::string err = winsys::ReplyLine(output, {"ERR "}); !err.empty()) {
    // The text goes in as an argument, not as the format, so braces in a Windows message stay
    // plain text.
    r.Err = base::Fail("{}", err.substr(4));
  } else if (winsys::ReplyLine(output, {"OK"}).empty()) {
    r.Err = base::Fail("the printer script did not finish: {}", lastBytes(base::TrimSpace(output), 500));
  }
  return r;
}

namespace {

// The preferences from the print ticket; the failure's text when they could not be applied.
std::optional<std::string> restoreSettings(const base::Context& ctx, const cloud::Client& client,
                                           std::string_view tempDir, const Printer& p, std::string_view url,
                                           win::Host& host, const deployOptions& opts) {
  // The settings script takes the path of a ticket file, so the preferences are saved into the
  // assignment's temporary folder first.
  std::string ticket = win::PathJoin(tempDir, "ticket.xml");
  if (auto st = client.DownloadFile(ctx, url, ticket, 0, "", host.files()); !st) return st.error().Text();
  std::string out;
  auto r = app::runPowerShell(ctx, kPrinterSettingsScript, opts.SettingsLimit,
                              {"QX_NAME=" + p.Name, "QX_TICKET=" + ticket}, host, out);
  if (!r) return r.error().Text();
  // An exit code of 0 is not enough. Even an empty output is reported as a failure here, since the
  // optional then holds an empty string rather than nothing.
  if (winsys::ReplyLine(out, {"OK"}).empty()) return lastBytes(base::TrimSpace(out), 300);
  return std::nullopt;
}

// Accepts both separators: "drivers\hp.inf" gives "hp.inf", a name without a separator stays
// whole, and a path that ends in one gives "".
std::string lastElement(std::string_view p) {
  size_t k = p.find_last_of("\\/");
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

}  // namespace

// Each stage needs the file the one before it left in tempDir. Failures before pnputil starts come
// with an empty report; from then on the report carries pnputil's output.
Outcome installDriver(const base::Context& ctx, const cloud::Client& client, const uploadapi::DriverDownload& d,
                      std::string_view tempDir, win::Host& host, const deployOptions& opts) {
  win::Files& files = host.files();
  std::string zip = win::PathJoin(tempDir, "package.zip");
  if (auto st = client.DownloadFile(ctx, d.URL, zip, d.Size, d.SHA256, files); !st) {
    return {"", base::Fail(base::Errorf("downloading the driver: {}", st.error()))};
  }
  std::string pkg = win::PathJoin(tempDir, "pkg");
  int written = 0;
  if (auto st = Extract(zip, pkg, kPackageLimit, files, written); !st) {
    return {"", base::Fail(base::Errorf("unpacking the driver: {}", st.error()))};
  }
  // Only the file name of the INF counts: it is looked for at the root of the unpacked package,
  // whatever folder d.Inf gives.
  std::string base = lastElement(d.Inf);
  std::string inf = win::PathJoin(pkg, base);
  if (base.empty() || d.Inf.empty() || !win::Exists(files, inf)) {
    return {"", base::Fail("the package has no {}", d.Inf)};
  }

  // Derived from ctx, so pnputil ends at its own limit or when the whole assignment is cancelled,
  // whichever comes first.
  base::Context limited = base::WithTimeout(ctx, opts.PnputilLimit);
  auto cancel = base::ScopeExit([&] { limited.Cancel(); });
  app::hiddenProcess p = app::hiddenCmd(limited, winsys::System32("pnputil.exe", host), {"/add-driver", inf, "/install"}, host);
  p.spec.merge_stderr = true;
  win::ProcessOutput res;
  base::Status run = p.processes->Run(p.ctx, p.spec, res);
  std::string output = lastBytes(base::TrimSpace(res.out + res.err), 1500);
  // No exit code to judge: the run itself failed, for instance at the time limit. What was printed
  // until then is still reported.
  if (!run) return {output, base::Fail(run.error())};
  // 259 and 3010 are successes too: the package is in the store without a matching device, or the
  // installation awaits a restart.
  switch (res.exit_code) {
    case 0: return {"Driver " + d.Name + " installed.\n" + output, {}};
    case 259:
      return {"Driver " + d.Name + " added to the driver store (no device on this PC uses it yet).\n" + output, {}};
    case 3010: return {"Driver " + d.Name + " installed; Windows needs a restart to finish.\n" + output, {}};
    default: return {output, base::Fail("pnputil failed with exit code {}", res.exit_code)};
  }
}

Outcome installPrinter(const base::Context& ctx, const cloud::Client& client, std::string_view tempDir,
                       const Printer& p, std::string_view settingsURL, win::Host& host, const deployOptions& opts) {
  // Checked before the script starts, so a refused printer changes nothing on the PC.
  if (auto st = Validate(p); !st) return {"", st};
  std::string out;
  auto run = app::runPowerShell(ctx, kPrinterInstallScript, opts.PrinterLimit, printerEnv(p), host, out);
  // Read before the run's own error is looked at, so the notes of steps already carried out reach
  // the report even when the script failed or ran out of time.
  printerReply r = readPrinterReply(out);
  if (!run) return {r.Notes, base::Fail(run.error())};
  if (!r.Err) return {r.Notes, r.Err};
  std::string notes = r.Notes;
  if (!settingsURL.empty()) {
    // The printer is in place by now, so a failure here only adds to the notes. The "; " always
    // has something to follow, because the install script notes the printer as added or updated
    // before its "OK".
    if (auto failed = restoreSettings(ctx, client, tempDir, p, settingsURL, host, opts)) {
      notes += "; saved preferences not applied: " + *failed;
    } else {
      notes += "; preferences restored";
    }
  }
  return {"Printer " + p.Name + " installed (" + Address(p.Port) + "): " + notes, {}};
}

namespace {

// A new folder "deploy-" + random digits inside `work`.
base::Result<std::string> makeTempDir(win::Files& files, std::string_view work) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = win::PathJoin(work, "deploy-" + std::to_string(rd()));
    // Creating the folder is also the test for a free name: success means that it is new. A taken
    // name leads to another draw, up to 100 times, while other errors end the search at once.
    auto st = files.CreateDirectory(dir);
    if (st) return dir;
    if (base::WindowsCode(st.error()) != win::ERROR_ALREADY_EXISTS) return base::Fail(st.error());
  }
  return base::Fail(win::Errno(win::ERROR_ALREADY_EXISTS));
}

}  // namespace

Outcome deployAssignment(const base::Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a,
                         const Progress& progress, win::Host& host, const deployOptions& opts) {
  // Decided by the parts present; the assignment's Kind is not consulted.
  if (!a.Driver && !a.Printer) return {"", base::Fail("the assignment has nothing to install")};
  win::Files& files = host.files();
  std::string work = workDir(host);
  // Has to come first, because makeTempDir creates only the last folder of its path.
  if (auto st = win::CreateDirectories(files, work); !st) return {"", st};
  auto tmp = makeTempDir(files, work);
  if (!tmp) return {"", base::Fail(tmp.error())};
  // Set up only once the folder exists. A failed removal is ignored and leaves the outcome as it
  // is.
  auto removeTemp = base::ScopeExit([&] { base::Ignore(win::RemoveTree(files, *tmp)); });

  std::vector<std::string> reports;
  auto joined = [&] {
    std::string s;
    for (size_t i = 0; i < reports.size(); ++i) s += (i ? "\n" : "") + reports[i];
    return s;
  };
  if (a.Driver) {
    if (progress) progress("Installing " + a.Driver->Name + ": downloading");
    Outcome o = installDriver(ctx, client, *a.Driver, *tmp, host, opts);
    // Ends the assignment with the driver's own report; the printer is not attempted.
    if (!o.Err) return o;
    reports.push_back(o.Report);
  }
  if (a.Printer) {
    if (progress) progress("Installing printer " + a.Printer->Name);
    Outcome o = installPrinter(ctx, client, *tmp, *a.Printer, a.SettingsURL, host, opts);
    // Added before the error is checked, so a failed printer still returns the driver's report
    // followed by its own notes.
    reports.push_back(o.Report);
    if (!o.Err) return {joined(), o.Err};
  }
  // A pnputil run without output leaves a report that ends in a newline, which is trimmed here.
  return {std::string(base::TrimSpace(joined())), {}};
}

}  // namespace inventory
