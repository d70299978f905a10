// plyxserver: the self-hosted image server. It keeps images and their logs in one folder and
// serves, behind a bearer access key and over TLS with a self-signed certificate:
//
//   GET /v1/ping          200 {"server","version","freeBytes"}
//   PUT /v1/images/NAME   the image streamed (chunked); checked as it arrives and kept only when
//                         whole and sound: 201 {"name","size","records","capturedBytes"}
//   PUT /v1/logs/NAME     the run log: 201 {"name","size"}
//
// Refusals are JSON {"error": "..."}: 401 wrong key, 400 bad name, 422 damaged image, 507 no room.
// A name that is taken is stored as "NAME-2", "NAME-3", …: nothing already kept is overwritten.
// Images never take the logs folder's name ("logs" in any case), so the two never meet.
// Connections wait for their TLS handshake and each request head in a front with deadlines
// (front.h), holding no worker; the key is checked before a body is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/win/files.h"

namespace plyxserver {

inline constexpr char kLogsFolder[] = "logs";

struct Options {
  std::string Dir;                     // where images (and logs/) go; a Linux path
  std::string Listen = "0.0.0.0:8443";  // ADDR:PORT, [v6]:PORT or :PORT; port 0 picks a free one
  std::string Name;                    // the server's name for itself; the host name when empty
  int Threads = 8;                     // requests served at once
  // Deadlines of a connection's TLS handshake and of each request head; a connection that
  // misses one is closed. Waiting connections hold no worker.
  std::chrono::milliseconds HandshakeTimeout{15000};
  std::chrono::milliseconds HeadTimeout{15000};
  int64_t MaxLogBytes = 64 << 20;
  win::Files* Files = nullptr;         // image and log files (required)
};

class Server {
 public:
  // Loads or makes the identity, binds and starts serving.
  static base::Result<std::unique_ptr<Server>> Start(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "https://HOST:PORT/?key=…&pin=…", what clients paste.
  std::string URL() const;
  int Port() const;
  // Whether this start made the identity.
  bool Created() const;
  // Requests that reached the server (a refused TLS handshake is none).
  int64_t Requests() const;
  // Stops serving; waits for the requests in flight. Safe to call more than once.
  void Stop();
  // Blocks until Stop.
  void Wait();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace plyxserver
