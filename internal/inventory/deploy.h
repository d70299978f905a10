// Carrying out an assignment of the portal: a driver package downloaded, unpacked and installed
// with pnputil, then a TCP/IP printer with its driver and port created or updated by a script,
// and its saved preferences restored from a print ticket.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "internal/cloud/client.h"
#include "internal/inventory/collect.h"
#include "internal/inventory/manifest.h"
#include "internal/uploadapi/device.h"
#include "platform/win/host.h"

namespace inventory {

// The printer script: environment QX_NAME, QX_DRIVER, QX_PORT, QX_HOST, QX_PORTNUM, QX_PROTO,
// QX_QUEUE, QX_BYTES, QX_SNMP, QX_SNMPINDEX, QX_COMMUNITY, QX_LOCATION, QX_COMMENT; it answers
// "NOTE …" lines, then "OK", or "ERR …".
extern const std::string_view kPrinterInstallScript;
// The preference script: environment QX_NAME, QX_TICKET (the ticket file); it answers "OK".
extern const std::string_view kPrinterSettingsScript;

// A report for the portal and the failure, if any: a failed step keeps what was reported before.
struct Outcome {
  std::string Report;
  base::Status Err;
};

struct deployOptions {
  base::Duration PnputilLimit = std::chrono::minutes(15);
  base::Duration PrinterLimit = std::chrono::minutes(10);
  base::Duration SettingsLimit = std::chrono::minutes(2);
};

// Byte limit of a driver package's declared content.
inline constexpr int64_t kPackageLimit = int64_t{8} << 30;

// The printer script's environment entries ("QX_NAME=…") for a printer.
std::vector<std::string> printerEnv(const Printer& p);

// What the printer script's output says: the "NOTE " lines (without the prefix) joined by "; ",
// and the refusal of an "ERR " line, or "the printer script did not finish: %s" without an "OK"
// line.
struct printerReply {
  std::string Notes;
  base::Status Err;
};
printerReply readPrinterReply(std::string_view output);

// The last `n` bytes of a text after "…" when it is longer; the text itself otherwise.
std::string lastBytes(std::string_view s, size_t n);

// Carries the assignment out in a temporary "deploy-<random>" folder of workDir, removed
// however it ends.
Outcome deployAssignment(const base::Context& ctx, const cloud::Client& client, const uploadapi::Assignment& a,
                         const Progress& progress, win::Host& host, const deployOptions& opts = {});
// Downloads (size and SHA-256 checked), unpacks (kPackageLimit) and installs the package with
// "pnputil /add-driver INF /install".
Outcome installDriver(const base::Context& ctx, const cloud::Client& client, const uploadapi::DriverDownload& d,
                      std::string_view tempDir, win::Host& host, const deployOptions& opts = {});
// Creates or updates the printer; then restores its preferences from `settingsURL` when given
// (a failure there is noted in the report, not returned).
Outcome installPrinter(const base::Context& ctx, const cloud::Client& client, std::string_view tempDir,
                       const Printer& p, std::string_view settingsURL, win::Host& host,
                       const deployOptions& opts = {});

}  // namespace inventory
