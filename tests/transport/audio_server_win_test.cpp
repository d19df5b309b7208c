// The DNS-over-HTTPS lookup through WinHTTP, against the host's openssl
// reached through Wine (support/host_https_server.h).
#include <gtest/gtest.h>

#include "support/host_https_server.h"
#include "transport/audio_server.h"

namespace {

using testsupport::HostHttpsServer;
using transport::IPv4;

TEST(DohThroughWinHttp, TheRaceFallsBackToTheResolverWhenTheSystemHasNoAddress) {
  if (!HostHttpsServer::available()) GTEST_SKIP() << "needs the host's openssl, reachable only under Wine";
  auto server = HostHttpsServer::start(
      {"localhost"},
      {{"dns-query?name=audio.teste&type=A",
        R"({"Status":0,"Answer":[{"type":5,"TTL":9,"data":"x."},{"type":1,"TTL":3600,"data":"127.0.0.51"}]})"},
       {"dns-query?name=sonvale-nao-existe.invalid&type=A",
        R"({"Status":0,"Answer":[{"type":1,"TTL":20,"data":"127.0.0.52"}]})"}},
      2);
  ASSERT_TRUE(server) << server.error().text;

  auto settings = [&](const char* host) {
    transport::AudioServerSettings s;
    s.host = host;
    // By name, not by the usual IPv4 literal: Wine cannot check a
    // certificate issued to an IP address.
    s.dohResolver = "localhost:" + std::to_string((*server)->port());
    s.dohExtraCaFile = (*server)->caFile();
    return s;
  };

  const transport::AudioServer direct(settings("audio.teste"));
  auto answer = direct.lookupAudioServerHTTPS({});
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->ip, (IPv4{127, 0, 0, 51}));
  EXPECT_EQ(answer->ttl, std::chrono::seconds(60));

  // The system resolver knows no such name; the query answers for it.
  // (s_server refuses targets holding ":", so no "::1" here.)
  transport::AudioServer raced(settings("sonvale-nao-existe.invalid"));
  auto ip = raced.resolveAudioServer({});
  ASSERT_TRUE(ip) << ip.error().text;
  EXPECT_EQ(*ip, (IPv4{127, 0, 0, 52}));
}

}  // namespace
