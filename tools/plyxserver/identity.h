// The server's identity, made on first start and kept in DIR/.plyxserver (owner-only): a
// self-signed certificate whose SHA-256 is the pin of the upload URL, its private key and the
// access key that clients send as a bearer token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/certs/certs.h"
#include "internal/cloud/http.h"

namespace plyxserver {

struct Identity {
  certs::X509Ptr Cert;
  certs::KeyPtr Key;
  std::string AccessKey;  // unpadded base64url of 32 random bytes
  cloud::Pin Pin{};       // SHA-256 of the certificate's DER encoding
  bool Created = false;   // made by this start
};

// The folder inside DIR that holds the identity; request names can never reach it (they may
// not begin with ".").
inline constexpr char kStateFolder[] = ".plyxserver";

// Loads the identity from dir/.plyxserver, or makes and stores a new one. `names` are the host
// names and addresses the certificate lists (for people who look; clients check only the pin).
base::Result<Identity> LoadOrCreateIdentity(const std::string& dir, const std::string& commonName,
                                            const std::vector<std::string>& names);

}  // namespace plyxserver
