// Errors as values.
//
// An Error carries its message exactly as the caller worded it, an optional
// list of causes (one for a wrapped error, several for a joined one) and an
// optional sentinel identity. Sentinels are constant ErrorIds compared by
// address, so `Is(err, ErrSocketNotFound)` holds however deeply the sentinel
// was wrapped. Result<T> is a std::expected<T, Error> that must not be
// dropped unread; nothing of ours throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk {

// A sentinel error's identity and text. Declare them `inline constexpr`.
struct ErrorId {
  std::string_view text;
};

class Error {
 public:
  explicit Error(std::string message);
  // A sentinel: its message is the id's text and Is() recognises it.
  Error(const ErrorId& id);  // NOLINT: implicit so a sentinel can be returned as is
  // An error of the sentinel's kind with a message of its own (for errors
  // that carry details, such as the unknown-command error).
  Error(const ErrorId& id, std::string message);

  const std::string& Message() const { return node_->message; }
  const ErrorId* Id() const { return node_->id; }
  // The first cause, or null.
  const Error* Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }
  const std::vector<Error>& Causes() const { return node_->causes; }

  // Builds an error whose text is `format` with "%w" replaced by the cause's
  // message, keeping the cause for Is().
  static Error Wrap(std::string_view format, const Error& cause);
  // An error whose text is the messages joined one per line, with every one
  // of them as a cause.
  static Error Join(std::vector<Error> errors);
  static Error WithCause(std::string message, std::vector<Error> causes);

  // The same error carrying a typed record, so that callers read the
  // record's fields (a daemon refusal's code, say) instead of parsing the
  // text. Read it back with DetailOf<T>.
  template <typename T>
  Error WithDetail(T detail) const {
    return withDetail(std::make_shared<const T>(std::move(detail)), &kDetailTag<T>);
  }
  // This error's own record of type T, or null.
  template <typename T>
  const T* Detail() const {
    return node_->detailTag == &kDetailTag<T> ? static_cast<const T*>(node_->detail.get()) : nullptr;
  }

 private:
  // One address per record type: the record's type tag.
  template <typename T>
  static constexpr char kDetailTag = 0;

  struct Node {
    std::string message;
    const ErrorId* id = nullptr;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    const void* detailTag = nullptr;
  };
  Error withDetail(std::shared_ptr<const void> detail, const void* tag) const;
  std::shared_ptr<const Node> node_;
};

// True when err, or any error in its cause tree, is the sentinel id.
bool Is(const Error& err, const ErrorId& id);

// The first record of type T in err's cause tree (err itself first), or null.
template <typename T>
const T* DetailOf(const Error& err) {
  if (const T* d = err.Detail<T>()) return d;
  for (const auto& cause : err.Causes()) {
    if (const T* d = DetailOf<T>(cause)) return d;
  }
  return nullptr;
}

inline Error Wrap(std::string_view format, const Error& cause) { return Error::Wrap(format, cause); }

template <typename T>
inline constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

// Formats with fmt; every Error among the arguments is kept as a cause, so
// "{}" around an error behaves like "%w".
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  std::vector<Error> causes;
  (
      [&] {
        if constexpr (kIsError<Args>) causes.push_back(args);
      }(),
      ...);
  return Error::WithCause(std::move(message), std::move(causes));
}

// std::expected<T, Error> that the compiler will not let a caller drop: a
// failure ignored by accident is a fault. Where ignoring one is right, the
// caller says so with (void) and a comment why.
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// `return Fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Errorf(format, std::forward<Args>(args)...));
}

// The operating system's text for an errno value, as "connection refused".
// The values a caller decides on carry their sentinel (ECONNREFUSED is
// ErrConnectionRefused, EADDRINUSE ErrAddressInUse, ECONNRESET, EPIPE and
// ENOTCONN ErrConnectionLost).
Error ErrnoError(int err);

// Sentinels shared across subsystems.
inline constexpr ErrorId ErrEOF{"EOF"};
inline constexpr ErrorId ErrCanceled{"context canceled"};
inline constexpr ErrorId ErrDeadlineExceeded{"context deadline exceeded"};
// Conditions that callers decide on, set where the system's error code is
// known, so nobody has to search an error's text for them.
inline constexpr ErrorId ErrConnectionRefused{"connection refused"};
inline constexpr ErrorId ErrConnectionLost{"connection lost"};
inline constexpr ErrorId ErrHostNotFound{"no such host"};
inline constexpr ErrorId ErrAddressInUse{"address already in use"};

}  // namespace zelk

template <>
struct fmt::formatter<zelk::Error> : fmt::formatter<std::string_view> {
  auto format(const zelk::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
