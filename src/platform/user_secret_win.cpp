/*
 * Encrypts and decrypts a secret with the Windows data-protection API. Both directions wrap the
 * caller's bytes in a DATA_BLOB without copying, let the system allocate the result, and copy that
 * into a standard container. No machine-wide flag is passed, so the protection is bound to the
 * current user.
 */
#include "platform/user_secret.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/win_error.h"

namespace platform {

namespace {

// LocalFree for the blobs the data-protection API hands out.
struct LocalBlob {
  DATA_BLOB blob{};
  // After unprotectForUser() the block holds the secret in clear, so it is wiped before being
  // freed; SecureZeroMemory is not optimised away. A failed call leaves the pointer null.
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

}  // namespace

bool userSecretsProtected() { return true; }

base::Result<std::vector<std::uint8_t>> protectForUser(std::string_view secret) {
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  LocalBlob out;
  // No prompt: the program may run with nobody at the screen.
  if (!CryptProtectData(&in, L"DI Vadir Sonvale", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out.blob)) {
    return base::fail("não foi possível proteger a senha: " + windowsErrorText(GetLastError()));
  }
  return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

base::Result<std::string> unprotectForUser(const std::vector<std::uint8_t>& bytes) {
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return base::fail("não foi possível ler a senha protegida: " + windowsErrorText(GetLastError()));
  }
  // Built with an explicit length, as the secret may contain zero bytes and has no terminator; the
  // copy is complete before out is wiped.
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace platform
