// A folder in which nothing can be created, renamed or removed for as long
// as the object lives, even by root: tests of what the program does when it
// cannot write where it must. Not every machine allows it (root needs a file
// system with the immutable flag); active() says whether it took, why()
// why not, for a skip message.
//
// Linux: mode 0555 for an ordinary user; the immutable flag for root, whom
// modes do not stop. Under Wine: the host's chattr on the folder's host
// path (Wine runs as the host user, usually root here).
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path dir);
  ~UnwritableFolder();  // writable again
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;

  bool active() const { return active_; }
  const std::string& why() const { return why_; }

 private:
  // Creating a file in it fails. A probe made just before the flag took
  // hold may be impossible to remove again: it is kept in strayProbe_.
  bool probeRefused();
  void restore();

  std::filesystem::path dir_;
  bool active_ = false;
  bool immutable_ = false;
  std::string why_;
  std::filesystem::path strayProbe_;
};

}  // namespace testsupport
