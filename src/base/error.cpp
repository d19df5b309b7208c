/*
 * Builds Error values by formatting, prefixing or joining text.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace base {

Error errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // A vsnprintf pass consumes its argument list, so the measuring pass gets a copy.
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    // The extra byte holds the terminator vsnprintf writes; the second resize drops it.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return Error(std::move(out));
}

Error wrap(std::string_view prefix, const Error& cause) {
  std::string t(prefix);
  t += cause.text;
  return Error(std::move(t));
}

Error join(const Error& first, const Error& second) {
  return Error(first.text + "\n" + second.text);
}

}  // namespace base
