// Errors as values: a text, an optional wrapped cause, and what callers may inspect through the
// chain — a kind (cancelled, deadline exceeded), a Windows error number, a typed payload, or the
// identity of a fixed error value.
//
//   base::Error e = base::Errorf("creating image: {}", cause);   // "creating image: <cause>"
//   base::Is(e, base::kCanceled); base::WindowsCode(e); base::As<cloud::APIError>(e);
//
// The first Error argument of Errorf becomes the wrapped cause (its text stands at that {}), every other
// argument is only formatted. Errors are cheap to copy (a shared immutable node).
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A plain error with this text and no cause.
  explicit Error(std::string text);

  // A fixed error value: Is(e, Sentinel) holds for it and everything that wraps it.
  static Error Sentinel(std::string text);
  // An error that carries a Windows error number (the text is usually the system's message).
  static Error Windows(uint32_t code, std::string text);
  // An error that carries a typed payload, found again with As<T>.
  template <class T>
  static Error WithPayload(T payload, std::string text) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }
  // An error with this text that wraps `cause`.
  static Error Wrap(std::string text, const Error& cause);

  const std::string& Text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

 private:
  struct Node {
    std::string text;
    uint32_t windows_code = 0;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  Error() = default;

  std::shared_ptr<Node> node_;

  friend bool Is(const Error& err, const Error& target);
  friend uint32_t WindowsCode(const Error& err);
  template <class T>
  friend const T* As(const Error& err);
};

// A value or the error that stands in its place. It is std::expected<T, Error> in every way that
// matters to callers (construction from values, from std::unexpected and base::Fail, has_value,
// *, ->, error, value_or, comparisons), and it must be looked at: dropping one is a compile
// warning. Where a result is deliberately of no interest, say so with base::Ignore.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
  Result(const Result&) = default;
  Result(Result&&) = default;
  Result& operator=(const Result&) = default;
  Result& operator=(Result&&) = default;
  using Base::operator=;
};
using Status = Result<void>;

// Drops a result on purpose. Call it only where the outcome truly changes nothing (best-effort
// clean-up on a path that already failed, a notification nobody waits for), and say why beside it.
template <class T>
void Ignore(const Result<T>&) {}

// True when `target` is `err` or anything `err` wraps (identity of the fixed value, not text).
bool Is(const Error& err, const Error& target);
template <class T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && Is(r.error(), target);
}

// The Windows error number of the innermost error in the chain that carries one, or 0.
uint32_t WindowsCode(const Error& err);

// The payload of type T of the outermost error in the chain that carries one, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
  }
  return nullptr;
}

// Fixed errors of contexts; their texts are the ones operations report when they are stopped.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
template <class T>
const Error* FirstError(const T& a) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    return &a;
  } else {
    return nullptr;
  }
}
}  // namespace internal

// Formats like fmt::format; the first argument that is an Error becomes the cause.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  const Error* cause = nullptr;
  ((cause = cause ? cause : internal::FirstError(args)), ...);
  if (cause != nullptr) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// `return base::Fail("reading {}: {}", path, err);` for functions that return Result<T>.
template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Errorf(f, std::forward<Args>(args)...));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.Text(); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
