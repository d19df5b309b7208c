// The local update site's behaviour: it serves /updates.json and
// /releases/... from a folder, and a rules table can make any answer
// hostile — another status, a redirect, a delay before the answer, a stall in
// the middle of the body, bytes added or a body cut short.
//
// Rules are JSON, one member per request target (path and query as sent):
//
//   { "/updates.json": { "status": 302, "location": "https://localhost/outro.json" },
//     "/releases/DIVadir.exe": { "extra_bytes": 1, "stall_ms": 10000 } }
//
//   status       answer this status (default: 200, or 404 without a file)
//   location     Location header (redirects)
//   body         answer this text instead of the file
//   delay_ms     wait before the status line
//   stall_ms     wait after the first half of the body
//   extra_bytes  append this many bytes ("x") to the body, length and all
//   cut_bytes    announce the full length but send this many bytes less
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "support/https_server.h"

namespace updatesite {

struct Rule {
  std::optional<int> status;
  std::string location;
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds stall{0};
  std::uint64_t extraBytes = 0;
  std::uint64_t cutBytes = 0;
};

using Rules = std::map<std::string, Rule, std::less<>>;

base::Result<Rules> parseRules(std::string_view json);
// A missing file is no rules at all.
base::Result<Rules> loadRules(const std::filesystem::path& file);

// The answer to one request from the folder `root` under `rules`.
testsupport::CannedResponse respond(const std::filesystem::path& root, const Rules& rules,
                                    const testsupport::ReceivedRequest& request);

}  // namespace updatesite
