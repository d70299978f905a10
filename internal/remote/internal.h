// What the operations of the own-server target share: the connection each one makes, the
// request builder and the reading of a refusal.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "internal/cloud/http.h"
#include "internal/remote/remote.h"

namespace remote {

// Replies are small records; a refusal is read from at most this much of its body.
inline constexpr size_t kMaxReplyBody = 65536;

// A client of its own for one operation: dialled directly, the certificate trusted through the
// target's pin alone.
base::Result<std::shared_ptr<cloud::Transport>> httpClient(const Target& t);

// Base + path, with the bearer key.
cloud::Request newRequest(const Target& t, std::string_view method, std::string_view path);

// "server: <reason>" from the JSON error body, else "server replied <status line>".
base::Error replyError(const cloud::Reply& reply);

}  // namespace remote
