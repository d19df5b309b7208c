// The parts of UpdateSiteProcess that are the same on both platforms: the
// site's files, written so the site never reads one half-done.
#include "support/update_site_process.h"

#include <fstream>
#include <sstream>

namespace testsupport {

namespace {

// Fills a neighbour with .tmp appended (rules.json goes through rules.json.tmp) and renames it
// over the target, so the name leads to the old content or the new.
void writeAtomically(const std::filesystem::path& file, std::string_view content) {
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::path temp = file;
  temp += ".tmp";
  {
    // The inner scope closes the stream before the rename; otherwise the tail could still sit in
    // its buffer when the new name appears.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::rename(temp, file);
}

}  // namespace

void UpdateSiteProcess::write(std::string_view relativePath, std::string_view content) const {
  writeAtomically(root_ / std::filesystem::path(std::u8string(relativePath.begin(), relativePath.end())), content);
}

void UpdateSiteProcess::setRules(std::string_view json) const { writeAtomically(dir_ / "rules.json", json); }

std::vector<std::string> UpdateSiteProcess::requests() const {
  std::ifstream in(dir_ / "requests.log", std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  // Lines indented by two spaces are headers belonging to the request line above them.
  while (std::getline(in, line))
    if (!line.starts_with("  ")) lines.push_back(line);
  return lines;
}

std::vector<std::string> UpdateSiteProcess::lastHeaders() const {
  std::ifstream in(dir_ / "requests.log", std::ios::binary);
  std::vector<std::string> headers;
  std::string line;
  while (std::getline(in, line)) {
    // Each request line empties the list, so what is left at the end of the log belongs to the
    // last request.
    if (line.starts_with("  "))
      headers.push_back(line.substr(2));
    else
      headers.clear();
  }
  return headers;
}

void UpdateSiteProcess::clearRequests() const {
  // The error code keeps a removal that fails from throwing.
  std::error_code ec;
  std::filesystem::remove(dir_ / "requests.log", ec);
}

}  // namespace testsupport
