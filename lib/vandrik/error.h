// Error values: the one way failures travel in vandrik.
//
// An `error` is a cheap, immutable value. An empty one means success. A
// failure carries a message and, when it was made by wrapping, the cause it
// wraps (reachable with `unwrap`). Joined errors hold several failures in
// order and print one message per line.
//
// Call sites read like the messages they make:
//   return errorf("open {}: {}", path, wrap(err));   // %w: keeps err as cause
//   return errorf("normal attempt: {}; retry: {}", first, wrap(second));
// An `error` passed without wrap() prints its message only (%v).
//
// The casing of every message, made here or anywhere: the serial device's
// own texts begin with a capital, as users know them from other serial
// tools ("Serial port busy", "Permission denied", "Invalid serial port:
// ...", "Port has been closed"); every other message begins in lower case,
// system and resolver texts included ("no such file or directory").
//
// Kinds. A program that reads vandrik's output branches on what went
// wrong, not on its text, so an error can carry a kind, tagged where the
// failure is made: withKind gives the same error (message, cause, members)
// carrying the kind, so every message and chain stays as it was; use the
// tagged value from then on (`is` tells values apart). kindOf finds the one
// that decides: the innermost kind on the chain of causes, the failure at
// the bottom (a busy port inside "open ...", the retry's timeout that
// "normal attempt: ...; retry: %w" wraps: the last attempt's); for a join,
// the first member that has a kind (what failed first, before what
// failed after it, such as a restore).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vandrik {

struct errorData;

// What failed, for a program to branch on; none: not told.
enum class errorKind : uint8_t {
  none,
  flags,        // the words given: a flag, a value, a stray word, a command
  busy,         // the serial device is held by another process
  open,         // the serial device could not be opened or set up
  timeout,      // no whole reply within -timeout
  crc,          // a reply with a bad CRC
  exception,    // the module answered a Modbus exception
  mismatch,     // a reply that is not what was asked, or a failed verification
  network,      // resolve, connect, or a connection that ended
  write,        // a frame could not be written to the line
  io,           // another failure of reading or setting the line
  interrupted,  // a signal ended the run
  notFound,     // probe found no module
  output,       // a report line could not be written
};

struct error {
  std::shared_ptr<const errorData> data;

  explicit operator bool() const { return data != nullptr; }
  // The full text; empty for no error.
  std::string message() const;
};

struct errorData {
  std::string message;
  error cause;                 // set when made by wrapping
  std::vector<error> members;  // set for a joined error
  errorKind kind = errorKind::none;
  int exceptionCode = -1;  // the Modbus exception code with errorKind::exception
};

// err carrying a kind: the same message, cause and members. No error stays
// none.
error withKind(error err, errorKind kind, int exceptionCode = -1);

struct errorClass {
  errorKind kind = errorKind::none;
  int exceptionCode = -1;
};
// The kind that decides for err (see Kinds above); none when nothing on it
// has one.
errorClass kindOf(const error& err);

// A value or the error that prevented it; exactly one of the two is
// meaningful.
template <typename T>
struct result {
  T value{};
  error err;
};

// A plain error with the given message and no cause.
error newError(std::string message);

// Marks an error argument of errorf as the wrapped cause (%w).
struct wrapped {
  error cause;
};
inline wrapped wrap(error cause) { return wrapped{std::move(cause)}; }

// The wrapped cause, or no error.
error unwrap(const error& err);

// True when target is err itself or anywhere in its chain of causes or
// among the members of a join (identity, not message equality).
bool is(const error& err, const error& target);

// Joins errors in order, dropping empty ones. Joining only empty errors
// gives no error.
error join(const std::vector<error>& errs);
template <typename... E>
error join(const E&... errs) {
  return join(std::vector<error>{errs...});
}

namespace detail {
template <typename T>
inline constexpr bool isWrapped = std::is_same_v<std::remove_cvref_t<T>, wrapped>;

template <typename T>
void takeCause(error& out, const T& arg) {
  if constexpr (isWrapped<T>) out = arg.cause;
}
}  // namespace detail

template <typename... Args>
error errorf(fmt::format_string<Args...> format, Args&&... args) {
  static_assert((0 + ... + (detail::isWrapped<Args> ? 1 : 0)) <= 1,
                "an error wraps at most one cause");
  auto data = std::make_shared<errorData>();
  data->message = fmt::format(format, std::forward<Args>(args)...);
  (detail::takeCause(data->cause, args), ...);
  return error{std::move(data)};
}

}  // namespace vandrik

template <>
struct fmt::formatter<vandrik::error> : fmt::formatter<std::string_view> {
  auto format(const vandrik::error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <>
struct fmt::formatter<vandrik::wrapped> : fmt::formatter<std::string_view> {
  auto format(const vandrik::wrapped& w, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(w.cause.message(), ctx);
  }
};
