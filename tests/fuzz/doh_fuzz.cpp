// A DNS-over-HTTPS answer as the resolver race reads it: any body. An
// address that comes back is IPv4 and its TTL lies within 0 … 60 s.
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "transport/audio_server.h"

DIVADIR_FUZZ_TARGET(doh) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = transport::decodeDohReply(body);
  if (r) {
    DIVADIR_FUZZ_CHECK(r->ttl.count() >= 0 && r->ttl <= transport::kAddressTTL);
  } else {
    DIVADIR_FUZZ_CHECK(!r.error().text.empty());
  }
  return 0;
}
