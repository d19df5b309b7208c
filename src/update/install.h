// Installing a downloaded release: update mode, in which the downloaded
// program replaces the installed one after that one has ended, and the one
// installation attempt it repeats.
//
// The installed program is never half-written under its own name: the new
// file is written beside it under a staging name, checked, and then takes
// the name by two renames (the old file keeps a dated backup name); a
// failed second rename puts the old file back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update {

inline constexpr const char* kApplyUpdateArgument = "--apply-update";
inline constexpr const char* kBadSignatureText = "assinatura de integridade inválida";
inline constexpr const char* kUpdateModeCaption = "Atualização - Sonvale";
inline constexpr const char* kInstalledRestartText = "Atualização instalada. Abra o programa novamente.";
// "Não foi possível substituir o programa. Feche as outras cópias e baixe a
// atualização em <host>."
std::string replaceFailedText(std::string_view siteHost);

// The backup name of target at local time t: target + ".anterior-" +
// "YYYYMMDD-HHMMSS" + ".exe".
std::filesystem::path backupPath(const std::filesystem::path& target, std::time_t t);

// One attempt: source's SHA-256 must be expectedDigest (either letter case);
// then source is copied to a ".sonvale-update-<n>.exe" beside target, target
// is renamed to its backup name and the copy to target. No staging file is
// left on any way out.
base::Status installVerifiedUpdate(const std::filesystem::path& source, const std::filesystem::path& target,
                                   std::string_view expectedDigest);

struct UpdateModeOptions {
  std::chrono::milliseconds oldProcessLimit{30000};
  int attempts = 20;
  std::chrono::milliseconds pause{250};
  std::string siteHost;  // named in the failure message
  // The information message box (the program's msgBox).
  std::function<void(std::string_view text, std::string_view caption)> showMessage;
};

// Update mode, first thing at start-up: true when the command line asks for
// it (the caller then ends at once, whatever happened), false otherwise.
// `showMessage` is the program's information message box.
bool handleUpdateMode(std::function<void(std::string_view text, std::string_view caption)> showMessage);

// handleUpdateMode's work with its inputs given: the command line (program
// first) and this program's own file (the source).
bool runUpdateMode(const std::vector<std::string>& args, const base::Result<std::filesystem::path>& source,
                   const UpdateModeOptions& options);

}  // namespace update
