// The update manifest as the update check reads it: any body. A manifest
// that decodes is then put through the release rules, which must answer
// without a fault whatever the fields hold.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "update/release.h"

DIVADIR_FUZZ_TARGET(manifest) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto manifest = update::decodeManifest(json);
  if (!manifest) return 0;
  const update::UpdateSite site{"atualizacoes.exemplo.com.br", 0};
  const bool ok = update::validRelease(manifest->Windows, site);
  if (ok) {
    DIVADIR_FUZZ_CHECK(manifest->Windows.Build > 0);
    DIVADIR_FUZZ_CHECK(manifest->Windows.Size >= 1 && manifest->Windows.Size <= update::kMaxReleaseSize);
    DIVADIR_FUZZ_CHECK(manifest->Windows.SHA256.size() == 64);
  }
  (void)update::validUpdateURL(manifest->Windows.URL, site);
  return 0;
}
