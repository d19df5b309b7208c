#include "platform/child_process.h"

namespace platform {

std::string ChildExit::describe() const {
  if (!exited) return "killed";
  return "exit status " + std::to_string(code);
}

std::string quoteWindowsArgument(std::string_view arg) {
  const bool plain = !arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos;
  if (plain) return std::string(arg);

  // Backslashes are literal except in front of a double quote, where 2n of
  // them stand for n and 2n + 1 for n and a literal quote. So a run of
  // backslashes is doubled when a quote (ours at the end, or one from the
  // argument) follows it, and left alone otherwise.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read by other rules (no backslash escapes, quotes
  // only toggle), so it is always quoted and never contains a quote itself:
  // Windows paths cannot.
  std::string line = "\"";
  line += program;
  line += '"';
  for (const auto& a : args) {
    line += ' ';
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace platform
