#pragma once
// Error values for the whole tree. Functions that can fail return
// Result<T> (std::expected<T, Error>) or Status; nothing throws across a
// package boundary.
//
// An Error carries its full message and, when it wraps another error, that
// cause. Wrapping is how the product writes its "%w" texts: the wrapper's
// message already contains the cause's message (Wrap builds it), and Is()
// walks the chain so callers can recognise a sentinel below any number of
// wrappers. Errors are cheap to copy (the cause is shared, immutable).
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pelora::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A sentinel: an error that callers recognise with Is(). Each call makes a
  // distinct identity, so define sentinels once (as namespace-scope consts).
  static Error Sentinel(std::string message);

  // message is the complete text, normally "<own words>: " + cause.message().
  static Error Wrap(std::string message, Error cause);

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps is the given sentinel.
  bool Is(const Error& sentinel) const;

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;  // identity of sentinels; null otherwise
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Errorf("read settings {}", path) -> Error; sugar for fmt-formatted messages.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... a) {
  return Error(fmt::format(f, std::forward<A>(a)...));
}

// Wrapf(cause, "read settings {}", path) gives "read settings <path>: <cause>"
// with the cause kept for Is(): the common "%s: %w" shape.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> f, A&&... a) {
  return Error::Wrap(fmt::format(f, std::forward<A>(a)...) + ": " + cause.message(), cause);
}

}  // namespace pelora::base

template <>
struct fmt::formatter<pelora::base::Error> : fmt::formatter<std::string_view> {
  auto format(const pelora::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
