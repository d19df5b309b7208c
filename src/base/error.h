// Errors travel as values: every fallible operation returns
// std::expected<T, base::Error>. The text is what the operator or the
// session log sees, in Portuguese, so it is kept ready to print.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  const std::string& what() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// printf-style formatting of an error text ("%s", "%d", ...).
Error errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "%w": the cause's text spliced into a prefix, e.g. wrap("falha ao abrir: ", e).
Error wrap(std::string_view prefix, const Error& cause);

// Two failures reported together, one per line, first one first.
Error join(const Error& first, const Error& second);

}  // namespace base
