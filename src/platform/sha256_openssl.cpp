// sha256.h on Linux: OpenSSL's EVP digest interface.
#include <openssl/err.h>
#include <openssl/evp.h>

#include "platform/sha256.h"

namespace platform {

namespace {

// Takes the oldest entry off the calling thread's OpenSSL error queue, so it has to run on the
// thread where the call failed, before other calls add to the queue.
std::string opensslText(const char* what) {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::string text = "falha no cálculo SHA-256 (";
  text += what;
  text += "): ";
  text += buf;
  return text;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Empty while all is well. The first failure stays: update() then skips its work and finish()
  // returns the text.
  std::string failure;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) impl_->failure = opensslText("início");
}

Sha256::~Sha256() {
  if (impl_->ctx) EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(std::span<const char> bytes) {
  if (!impl_->failure.empty() || bytes.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) impl_->failure = opensslText("dados");
}

base::Result<Sha256Digest> Sha256::finish() {
  if (!impl_->failure.empty()) return base::fail(impl_->failure);
  Sha256Digest digest{};
  unsigned int n = 0;
  // Finalising closes the context to further data; the length written must be the full 32 bytes.
  if (EVP_DigestFinal_ex(impl_->ctx, digest.data(), &n) != 1 || n != digest.size())
    return base::fail(opensslText("fim"));
  return digest;
}

}  // namespace platform
