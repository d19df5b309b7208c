// sha256.h on Windows: BCrypt (CNG), the system's own provider.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "platform/sha256.h"

namespace platform {

namespace {

// An NTSTATUS is not a Win32 error code, so the number itself is shown, as eight hexadecimal
// digits, instead of a looked-up text.
std::string statusText(const char* what, NTSTATUS status) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "falha no cálculo SHA-256 (%s): NTSTATUS 0x%08lx", what,
                static_cast<unsigned long>(status));
  return buf;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Once set, it stops update() from touching a hash that may not exist, and finish() returns it.
  std::string failure;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  NTSTATUS s = BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(s)) {
    // The destructor closes whatever is not null, so a failed open must leave null here.
    impl_->alg = nullptr;
    impl_->failure = statusText("provedor", s);
    return;
  }
  // No object buffer of ours: the provider allocates it (Windows 7 and later).
  s = BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(s)) {
    impl_->hash = nullptr;
    impl_->failure = statusText("início", s);
  }
}

Sha256::~Sha256() {
  // The hash was created from the provider and goes before it.
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(std::span<const char> bytes) {
  if (!impl_->failure.empty()) return;
  // BCryptHashData takes at most 4 GiB - 1 bytes per call.
  while (!bytes.empty()) {
    // Blocks of at most 1 GiB keep the length within a ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    const ULONG n = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<ULONG>(bytes.size());
    // The parameter is not const, but the call only reads the bytes, hence the const_cast.
    const NTSTATUS s = BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n, 0);
    if (!BCRYPT_SUCCESS(s)) {
      impl_->failure = statusText("dados", s);
      return;
    }
    bytes = bytes.subspan(n);
  }
}

base::Result<Sha256Digest> Sha256::finish() {
  if (!impl_->failure.empty()) return base::fail(impl_->failure);
  Sha256Digest digest{};
  // BCrypt demands an output length equal to the algorithm's digest, here 32 bytes.
  const NTSTATUS s = BCryptFinishHash(impl_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(s)) return base::fail(statusText("fim", s));
  return digest;
}

}  // namespace platform
