// fakeportal --listen 127.0.0.1:PORT --dir D: serves the fake portal until interrupted, writing
// every checked image into D, and prints its URL and certificate pin.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/fakeportal/fakeportal.h"

int main(int argc, char** argv) {
  fakeportal::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      std::string v = argv[++i];
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "fakeportal: --listen wants HOST:PORT\n");
        return 2;
      }
      o.Host = v.substr(0, colon);
      o.Port = std::stoi(v.substr(colon + 1));
    } else if (a == "--dir" && i + 1 < argc) {
      o.Dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fakeportal [--listen 127.0.0.1:PORT] [--dir FOLDER]\n");
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  auto p = fakeportal::Portal::Start(o);
  if (!p) {
    std::fprintf(stderr, "fakeportal: %s\n", p.error().Text().c_str());
    return 1;
  }
  std::printf("url %s\npin %s\n", (*p)->URL().c_str(), (*p)->Pin().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*p)->Stop();
  return 0;
}
