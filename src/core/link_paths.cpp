/*
 * Derives the stream ID and source address of a link's path, and turns its outages into log lines.
 * PathOutageLog remembers when an outage began and whether it was logged. Its owner reports
 * failures to down and a connection to up, with times from one clock.
 */
#include "core/link_paths.h"

#include "core/session_log.h"
#include "platform/name_resolver.h"

namespace core {

base::Result<std::string> pathStreamID(PathId path, std::string_view id) {
  if (path == PathId::a) return std::string(id);
  // A 98-byte ID still fits, since the two-byte suffix brings it to 100.
  if (id.size() > kMaxPathBLinkIDBytes) return base::fail(kPathBIDTooLongText);
  return std::string(id).append(kPathBSuffix);
}

base::Result<std::optional<std::array<std::uint8_t, 4>>> parseSourceAddress(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Strict dotted decimal only: the address is one of this computer's, and
  // a name or an IPv6 literal would not say which network it leaves by.
  const auto ip = platform::parseIpAddress(text);
  if (!ip || !ip->isV4()) return base::fail(kInvalidSourceAddressText);
  return ip->toV4();
}

base::Status checkSourceAddress(std::string_view text) {
  // Empty text is a success holding nullopt, so it passes here.
  if (auto parsed = parseSourceAddress(text); !parsed) return std::unexpected(parsed.error());
  return {};
}

std::string pathDownLine(PathId path, std::string_view cause) {
  return std::string("caminho ").append(pathLogName(path)).append(" fora do ar: ").append(cause);
}

std::string pathBackLine(PathId path, int64_t downMS) {
  // Rounds to the nearest second: 3499 ms gives 3, 3500 gives 4.
  return std::string("caminho ")
      .append(pathLogName(path))
      .append(" restabelecido após ")
      .append(std::to_string((downMS + 500) / 1000))
      .append(" s");
}

void PathOutageLog::down(int64_t nowMS, std::string_view cause) {
  // Later failures keep the first one's time, so the outage is measured from its start.
  if (downSinceMS_ == 0) downSinceMS_ = nowMS;
  if (logged_ || nowMS - downSinceMS_ <= kPathDownLogMS) return;
  logged_ = true;
  write(pathDownLine(path_, cause));
}

void PathOutageLog::up(int64_t nowMS) {
  // Must come before the resets below, which clear both values it uses.
  if (logged_) write(pathBackLine(path_, nowMS - downSinceMS_));
  logged_ = false;
  downSinceMS_ = 0;
}

void PathOutageLog::write(const std::string& line) const {
  if (auto log = openLogIn(logDir_)) log.write(prefix_ + ": " + line + "\n");
}

}  // namespace core
