// plyxserver --dir DIR [--listen ADDR:PORT] [--name NAME]   (also --help, --version)
//
// Prints the upload URL as the first line of standard output, then serves until SIGINT or
// SIGTERM. The URL carries the access key: give it only to those who may store images here.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/args.h"
#include "buildconfig.h"
#include "platform/win/host.h"
#include "tools/plyxserver/server.h"

namespace {

constexpr const char* kUsage =
    "usage: plyxserver --dir DIR [--listen ADDR:PORT] [--name NAME]\n"
    "  --dir      folder for images (and logs/); the server's key and certificate live in DIR/.plyxserver\n"
    "  --listen   address and port to serve on (default 0.0.0.0:8443; port 0 picks a free one)\n"
    "  --name     the server's name for itself (default: the host name)\n"
    "  --version  prints the version; -h, --help this text\n"
    "Prints the upload URL as its first line, then serves until SIGINT or SIGTERM.\n"
    "Exit codes: 0 stopped by a signal (or --version, --help); 1 could not start; 2 the command line is wrong.\n";

constexpr base::Option kOptions[] = {{"dir", true}, {"listen", true}, {"name", true}, {"version", false}};

int usage(const std::string& problem) {
  fmt::print(stderr, "plyxserver: {}\n{}", problem, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = base::ParseArgs(std::vector<std::string>(argv + 1, argv + argc), kOptions);
  if (!a) return usage(a.error().Text());
  if (a->Has("help")) {
    fmt::print("{}", kUsage);
    return 0;
  }
  if (a->Has("version")) {
    fmt::print("plyxserver {}\n", buildconfig::kVersion);
    return 0;
  }
  if (!a->Operands.empty()) return usage(fmt::format("unexpected argument \"{}\"", a->Operands[0]));
  plyxserver::Options o;
  o.Files = &win::Default().files();
  o.Dir = a->Value("dir");
  if (a->Has("listen")) o.Listen = a->Value("listen");
  if (a->Has("name")) o.Name = a->Value("name");
  if (o.Dir.empty()) return usage("--dir is required");
  if (o.Dir[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return usage("cannot tell the current folder");
    o.Dir = std::string(cwd) + "/" + o.Dir;
  }

  // The signals are taken by sigwait below, not by whichever serving thread they land on.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto srv = plyxserver::Server::Start(o);
  if (!srv) {
    fmt::print(stderr, "plyxserver: {}\n", srv.error());
    return 1;
  }
  fmt::print("{}\n", (*srv)->URL());
  std::fflush(stdout);
  fmt::print(stderr, "plyxserver {}: storing images in {}, listening on port {}{}\n", buildconfig::kVersion, o.Dir,
             (*srv)->Port(), (*srv)->Created() ? " (new key and certificate made)" : "");
  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print(stderr, "plyxserver: stopping\n");
  (*srv)->Stop();
  return 0;
}
