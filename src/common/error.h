// Errors as values. An Error carries a readable message chain ("create message: disk full")
// and, optionally, a sentinel kind that survives any amount of wrapping, so callers can ask
// "is this the not-found error?" without matching text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quenlo {

// A sentinel identifies a family of errors by address; its name is the default message.
struct ErrorKind {
  std::string_view name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  explicit Error(const ErrorKind& kind) : message_(kind.name), kind_(&kind) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  bool is(const ErrorKind& kind) const { return kind_ == &kind; }
  friend bool operator==(const Error&, const Error&) = default;

  // "context: inner" — the kind of the inner error is kept.
  Error wrap(std::string_view context) const& {
    return Error(fmt::format("{}: {}", context, message_), kind_);
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(const ErrorKind& kind) { return std::unexpected(Error(kind)); }
inline std::unexpected<Error> fail(const Error& error) { return std::unexpected(error); }

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Wraps the error of a failed result with a lower-case context.
inline std::unexpected<Error> wrap(const Error& error, std::string_view context) {
  return std::unexpected(error.wrap(context));
}

}  // namespace quenlo

template <>
struct fmt::formatter<quenlo::Error> : fmt::formatter<std::string_view> {
  auto format(const quenlo::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
