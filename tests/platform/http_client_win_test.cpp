// The WinHTTP client against a real TLS server: the host's openssl, reached
// through Wine (support/host_https_server.h).
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http_client.h"
#include "support/host_https_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HostHttpsServer;

// Runs the same file request with different trusted authorities and host names. Only the row where
// both the authority and the name fit may succeed.
TEST(WinHttpTls, TrustsTheExtraAuthorityOnlyForTheNamesItVouchesFor) {
  if (!HostHttpsServer::available()) GTEST_SKIP() << "needs the host's openssl, reachable only under Wine";
  struct Case {
    const char* what;
    const char* host;
    int ca;  // 0 none, 1 the server's authority, 2 another one
    bool ok;
  };
  const Case cases[] = {
      {"its own authority", "localhost", 1, true},
      {"only the system's authorities", "localhost", 0, false},
      {"another authority", "localhost", 2, false},
      {"an address the certificate does not name", "127.0.0.1", 1, false},
  };
  // The certificate names only "localhost". The last argument follows the table, which makes one
  // request per row, so a new row needs no change here.
  auto server = HostHttpsServer::start({"localhost"}, {{"ok.txt", "seguro"}}, std::size(cases));
  ASSERT_TRUE(server) << server.error().text;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::HttpClientOptions o;
    o.handshakeTimeout = 5s;
    o.overallTimeout = 10s;
    // With ca at 0 neither line applies, extraCaFile stays empty and the system's authorities are
    // all there is.
    if (c.ca == 1) o.extraCaFile = (*server)->caFile();
    if (c.ca == 2) o.extraCaFile = (*server)->otherCaFile();
    platform::HttpClient client(o);
    platform::HttpRequest request;
    // The host goes into the address as the row gives it, because that is the name the certificate
    // is checked against. The numeric row reaches the same server with the right authority and is
    // refused for its name alone.
    request.url = "https://" + std::string(c.host) + ":" + std::to_string((*server)->port()) + "/ok.txt";
    auto r = client.get(request, {});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? std::to_string(r->status) : r.error().text);
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "seguro");
    } else {
      EXPECT_EQ(r.error().text.rfind("falha na requisição HTTP", 0), 0u) << r.error().text;
    }
  }
}

}  // namespace
