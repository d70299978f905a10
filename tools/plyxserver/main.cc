// plyxserver --dir DIR [--listen ADDR:PORT] [--name NAME]
//
// Prints the upload URL as the first line of standard output, then serves until SIGINT or
// SIGTERM. The URL carries the access key: give it only to those who may store images here.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "buildconfig.h"
#include "platform/win/host.h"
#include "tools/plyxserver/server.h"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: plyxserver --dir DIR [--listen ADDR:PORT] [--name NAME]\n"
             "  --dir     folder for images (and logs/); the server's key and certificate live in DIR/.plyxserver\n"
             "  --listen  address and port to serve on (default 0.0.0.0:8443; port 0 picks a free one)\n"
             "  --name    the server's name for itself (default: the host name)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  plyxserver::Options o;
  o.Files = &win::Default().files();
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    bool ok = true;
    if (a == "--dir") ok = value(o.Dir);
    else if (a == "--listen") ok = value(o.Listen);
    else if (a == "--name") ok = value(o.Name);
    else if (a == "--version") {
      fmt::print("plyxserver {}\n", buildconfig::kVersion);
      return 0;
    } else ok = false;
    if (!ok) return usage();
  }
  if (o.Dir.empty()) return usage();
  if (o.Dir[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return usage();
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
