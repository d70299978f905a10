#include "cmd/quillmoor/capturefile.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/quillmoor/elevate.h"
#include "internal/imaging/dest.h"
#include "internal/imaging/imaging.h"
#include "internal/imaging/logger.h"
#include "internal/imaging/progress.h"

namespace quillmoor {

namespace {

bool isFullPath(std::string_view p) {
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/'))
    return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int runCaptureFile(std::string_view path, win::Host& host, const captureFileOptions& opts) {
  auto out = opts.out ? opts.out : printLine;
  auto say = [&out](const std::string& s) { out(s + "\n"); };

  if (!isElevated(host)) {
    say("ERROR administrator rights are needed");
    return 1;
  }
  if (!isFullPath(path)) {
    say("ERROR the image file must be a full path");
    return 1;
  }
  // An image already at the path is not ours to delete when this run fails.
  const bool existed = win::Exists(host.files(), path);

  auto log = imaging::newLogger(std::string(path) + ".log", host.files());
  imaging::progressState prog;

  // The reporter prints each new phase once and the byte counts from the copy on.
  base::Event stop;
  std::string lastPhase;
  auto report = [&] {
    auto s = prog.snapshot();
    if (!s.phase.empty() && s.phase != lastPhase) {
      say("PHASE " + s.phase);
      lastPhase = s.phase;
    }
    if (s.total >= 1) say(fmt::format("PROGRESS {} {}", s.done, s.total));
  };
  std::jthread reporter([&] {
    while (!stop.WaitFor(opts.every)) report();
  });

  imaging::destination dest(host);
  dest.Local = std::string(path);
  dest.Name = std::string(win::PathBase(path));
  auto res = imaging::runImage(base::Background(), dest, prog, *log);

  stop.Fire();
  reporter.join();
  // The phases of a run shorter than one report still appear, in order.
  report();

  if (res) {
    say(fmt::format("OK {} {}", res->FileSize, base::Hex(std::span<const std::byte>(res->SHA256))));
    return 0;
  }
  log->Printf("failed: {}", res.error());
  if (!existed) base::Ignore(host.files().DeleteFile(path));  // best-effort clean-up; what is left is harmless
  say("ERROR " + res.error().Text());
  return 1;
}

}  // namespace quillmoor
