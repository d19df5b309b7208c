// The DNS-over-HTTPS lookup through WinHTTP, against the host's openssl
// reached through Wine (support/host_https_server.h).
#include <gtest/gtest.h>

#include "support/host_https_server.h"
#include "transport/audio_server.h"

namespace {

using testsupport::HostHttpsServer;
using transport::IPv4;

TEST(DohThroughWinHttp, TheRaceFallsBackToTheResolverForAnIPv6OnlyHost) {
  if (!HostHttpsServer::available()) GTEST_SKIP() << "needs the host's openssl, reachable only under Wine";
  auto server = HostHttpsServer::start(
      {"127.0.0.1"},
      {{"dns-query?name=audio.teste&type=A",
        R"({"Status":0,"Answer":[{"type":5,"TTL":9,"data":"x."},{"type":1,"TTL":3600,"data":"127.0.0.51"}]})"},
       {"dns-query?name=::1&type=A", R"({"Status":0,"Answer":[{"type":1,"TTL":20,"data":"127.0.0.52"}]})"}},
      2);
  ASSERT_TRUE(server) << server.error().text;

  auto settings = [&](const char* host) {
    transport::AudioServerSettings s;
    s.host = host;
    s.dohResolver = "127.0.0.1:" + std::to_string((*server)->port());
    s.dohExtraCaFile = (*server)->caFile();
    return s;
  };

  const transport::AudioServer direct(settings("audio.teste"));
  auto answer = direct.lookupAudioServerHTTPS({});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->ip, (IPv4{127, 0, 0, 51}));
  EXPECT_EQ(answer->ttl, std::chrono::seconds(60));

  // "::1" has no IPv4 address: the system resolver loses, the query wins.
  transport::AudioServer raced(settings("::1"));
  auto ip = raced.resolveAudioServer({});
  ASSERT_TRUE(ip) << ip.error().text;
  EXPECT_EQ(*ip, (IPv4{127, 0, 0, 52}));
}

}  // namespace
