// The connection front of the image server. Every accepted connection waits on one thread of
// its own while its TLS handshake and then its request head arrive, each under a deadline; only
// a connection with a whole request head takes a worker, and after its reply it comes back here
// to wait for the next one. An idle or trickling client costs a socket and a small buffer, never
// a worker, so it cannot keep anybody else out. A request body is read on the worker with the
// server's read time-out for each read and no overall limit, so that long uploads go on.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/task.h"

namespace plyxserver {

struct FrontOptions {
  std::chrono::milliseconds Handshake{15000};  // from accept to the end of the TLS handshake
  std::chrono::milliseconds Head{15000};       // from the handshake, or the first byte of a later request, to its end
  std::chrono::milliseconds KeepAlive{30000};  // idle between two requests
  int Workers = 8;                             // requests served at once
  size_t MaxWaiting = 512;                     // beyond that the connection waiting longest goes
  size_t MaxHead = 64 << 10;                   // bytes of one request head
};

// An httplib SSL server whose connections go through the front instead of its task queue.
class FrontServer : public httplib::SSLServer {
 public:
  FrontServer(X509* cert, EVP_PKEY* key, FrontOptions opts);
  ~FrontServer() override;

  // After binding: room for a burst of connections that the accept loop has not taken yet.
  // httplib listens with room for 5, and a connection beyond that waits for the client's SYN
  // to be sent again, a second or more.
  void SetBacklog(int n);
  // Ends serving: stops accepting, drops the waiting connections and waits for the workers.
  void Stop();

  struct conn;

 private:
  bool process_and_close_socket(socket_t sock) override;
  void give(std::shared_ptr<conn> c);
  void front();
  void serve(std::shared_ptr<conn> c);

  FrontOptions o_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::shared_ptr<conn>> incoming_;  // new and returning connections, for the front
  std::atomic<bool> stopping_{false};
  std::unique_ptr<httplib::ThreadPool> workers_;
  base::Task front_;
};

}  // namespace plyxserver
