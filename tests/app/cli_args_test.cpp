// divadir-cli's `run` arguments: what each option becomes, and which
// refusal a command line gets (the usage text or one of the program's
// messages). The end-to-end tests run the program itself.
#include "app/cli_args.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "core/link_paths.h"
#include "divadir/build_settings.h"

namespace {

using Args = std::vector<std::string>;

TEST(CliArgs, DefaultsAndEveryOption) {
  const auto none = app::parseRunArgs({"--send", "ida"});
  ASSERT_TRUE(std::holds_alternative<app::RunArgs>(none));
  const auto& d = std::get<app::RunArgs>(none);
  EXPECT_EQ(d.server, divadir::build::kAudioServerHost);
  // Options not given stay unset: the saved settings hold for them.
  EXPECT_FALSE(d.codec || d.bitrate || d.latency || d.input);
  EXPECT_FALSE(d.receive[0] || d.receive[1] || d.output[0] || d.output[1]);

  const auto all = app::parseRunArgs({"--server", "relay.local", "--send", " ida ", "--codec", " AAC ", "--bitrate",
                                      "128", "--latency", " 42 ", "--input", "Mic", "--receive1", "volta",
                                      "--output1", "Fone", "--receive2", "volta2", "--output2", "Caixa"});
  ASSERT_TRUE(std::holds_alternative<app::RunArgs>(all));
  const auto& a = std::get<app::RunArgs>(all);
  EXPECT_EQ(a.server, "relay.local");
  EXPECT_EQ(a.send->text(), "ida");
  EXPECT_EQ(a.codec, core::Codec::aac);
  EXPECT_EQ(a.bitrate->kbps(), 128);
  EXPECT_EQ(a.latency->ms(), 42);
  EXPECT_EQ(a.input, "Mic");

  for (const char* host : {"127.0.0.1", "::1", "fe80::1", "audio.example.net", "audio-1.example.net.", "localhost"}) {
    const auto r = app::parseRunArgs({"--server", host, "--send", "ida"});
    ASSERT_TRUE(std::holds_alternative<app::RunArgs>(r)) << host;
    EXPECT_EQ(std::get<app::RunArgs>(r).server, host);
  }
  EXPECT_FALSE(a.status);
  const auto status = app::parseRunArgs({"--receive1", "volta", "--status", "127.0.0.1:9100"});
  ASSERT_TRUE(std::holds_alternative<app::RunArgs>(status));
  EXPECT_EQ(std::get<app::RunArgs>(status).status, "127.0.0.1:9100");
  EXPECT_EQ(a.receive[0]->text(), "volta");
  EXPECT_EQ(*a.output[0], "Fone");
  EXPECT_EQ(a.receive[1]->text(), "volta2");
  EXPECT_EQ(*a.output[1], "Caixa");
  EXPECT_FALSE(a.serverB || a.sourceA || a.sourceB);

  const auto paths = app::parseRunArgs({"--send", "ida", "--server-b", "relay-b.example.net", "--source-a",
                                        "192.168.0.10", "--source-b", "10.0.0.2"});
  ASSERT_TRUE(std::holds_alternative<app::RunArgs>(paths));
  const auto& p = std::get<app::RunArgs>(paths);
  EXPECT_EQ(p.serverB, "relay-b.example.net");
  EXPECT_EQ(p.sourceA, "192.168.0.10");
  EXPECT_EQ(p.sourceB, "10.0.0.2");
  // Empty: one path, or the system's choice of address, for this run and
  // the saved settings alike (a saved server_b is turned off this way).
  const auto off = app::parseRunArgs({"--send", "ida", "--server-b", "", "--source-a", "", "--source-b", ""});
  ASSERT_TRUE(std::holds_alternative<app::RunArgs>(off));
  const auto& o = std::get<app::RunArgs>(off);
  EXPECT_EQ(o.serverB, "");
  EXPECT_EQ(o.sourceA, "");
  EXPECT_EQ(o.sourceB, "");
}

TEST(CliArgs, Refusals) {
  const std::string badID = "Use até 100 letras, números, ponto, hífen ou _ nos Stream IDs.";
  const struct {
    const char* name;
    Args args;
    bool usage;
    std::string message;
  } cases[] = {
      {"no link", {}, true, ""},
      {"only a server", {"--server", "x"}, true, ""},
      {"value missing", {"--send"}, true, ""},
      {"unknown option", {"--send", "a", "--volume", "3"}, true, ""},
      {"output without its link", {"--send", "a", "--output1", "x"}, true, ""},
      {"codec", {"--send", "a", "--codec", "mp3"}, false, "Use o codec opus ou aac."},
      {"bit rate", {"--send", "a", "--bitrate", "100"}, false, "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps."},
      {"latency", {"--send", "a", "--latency", "10001"}, false, "Digite uma latência de 1 a 10000 ms."},
      {"send ID", {"--send", "a b"}, false, badID},
      {"status without a port", {"--send", "a", "--status", "127.0.0.1"}, false,
       "endereço de status inválido (use host:porta): 127.0.0.1"},
      {"status with a host name", {"--send", "a", "--status", "painel.example:80"}, false,
       "endereço de status inválido (use host:porta): painel.example:80"},
      {"receive ID", {"--receive2", std::string(101, 'x')}, false, badID},
      // The host goes into FFmpeg's SRT address and the DNS-over-HTTPS
      // query: a query of its own would publish under another stream ID.
      {"server with a query", {"--server", "127.0.0.1:8890?streamid=publish:outro&x=", "--send", "a"}, false,
       core::kInvalidServerHostText},
      {"server with a port", {"--server", "127.0.0.1:8890", "--send", "a"}, false, core::kInvalidServerHostText},
      {"server with a path", {"--server", "relay.local/x", "--send", "a"}, false, core::kInvalidServerHostText},
      {"server with a blank", {"--server", "relay local", "--send", "a"}, false, core::kInvalidServerHostText},
      {"empty server", {"--server", "", "--send", "a"}, false, core::kInvalidServerHostText},
      {"label starting with a hyphen", {"--server", "-x.local", "--send", "a"}, false, core::kInvalidServerHostText},
      // Zero-padded parts are octal to a resolver: 127.0.0.8, not 127.0.0.10.
      {"zero-padded IPv4", {"--server", "127.000.000.010", "--send", "a"}, false, core::kInvalidServerHostText},
      {"short IPv4", {"--server", "127.1", "--send", "a"}, false, core::kInvalidServerHostText},
      {"hexadecimal IPv4", {"--server", "0x7f.0.0.1", "--send", "a"}, false, core::kInvalidServerHostText},
      // Path B's server has path A's rule; a source address is one of this
      // computer's IPv4 addresses, never a name (it says which network).
      {"server B with a port", {"--send", "a", "--server-b", "10.0.0.1:8890"}, false, core::kInvalidServerHostText},
      {"source A a name", {"--send", "a", "--source-a", "localhost"}, false, core::kInvalidSourceAddressText},
      {"source B IPv6", {"--send", "a", "--source-b", "::1"}, false, core::kInvalidSourceAddressText},
      {"source B zero-padded", {"--send", "a", "--source-b", "10.0.0.02"}, false, core::kInvalidSourceAddressText},
      // An option's own refusal comes before the IDs are looked at, as the
      // options are read in order and the IDs after them.
      {"bit rate before ID", {"--send", "a b", "--bitrate", "100"}, false,
       "Use uma taxa de 32, 64, 96, 128, 192 ou 256 kbps."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = app::parseRunArgs(c.args);
    ASSERT_TRUE(std::holds_alternative<app::RunArgsRefused>(r));
    EXPECT_EQ(std::get<app::RunArgsRefused>(r).usage, c.usage);
    EXPECT_EQ(std::get<app::RunArgsRefused>(r).message, c.message);
  }
}

// The usage text and the per-link options come from the receive links: the
// text must stay what operators and scripts have read, and only the links
// there are have options.
TEST(CliArgs, ReceiveLinkOptionsAndUsage) {
  EXPECT_EQ(app::cliUsageText(),
            "uso: divadir-cli run [--server HOST] [--send ID] [--codec opus|aac] [--bitrate KBPS]\n"
            "                     [--latency MS] [--input NOME]\n"
            "                     [--receive1 ID [--output1 NOME]] [--receive2 ID [--output2 NOME]]\n"
            "                     [--passphrase-file ARQUIVO] [--key-length 16|24|32]\n"
            "                     [--status HOST:PORTA]\n"
            "                     [--server-b HOST] [--source-a ENDEREÇO] [--source-b ENDEREÇO]\n"
            "                     (pelo menos um de --send, --receive1, --receive2)\n"
            "     divadir-cli devices\n");

  for (std::size_t r = 0; r < core::kReceiveLinkCount; ++r) {
    const auto given = app::parseRunArgs({app::receiveOption(r), "volta", app::outputOption(r), "Fone"});
    ASSERT_TRUE(std::holds_alternative<app::RunArgs>(given)) << r;
    const auto& a = std::get<app::RunArgs>(given);
    for (std::size_t other = 0; other < core::kReceiveLinkCount; ++other) {
      EXPECT_EQ(a.receive[other].has_value(), other == r) << r;
      EXPECT_EQ(a.output[other].has_value(), other == r) << r;
    }
    EXPECT_EQ(a.receive[r]->text(), "volta");
    EXPECT_EQ(*a.output[r], "Fone");
  }
  const std::string past = app::receiveOption(core::kReceiveLinkCount);
  for (const std::string& opt : {past, std::string("--receive0"), std::string("--receive"), past + "0"}) {
    const auto r = app::parseRunArgs({opt, "volta"});
    ASSERT_TRUE(std::holds_alternative<app::RunArgsRefused>(r)) << opt;
    EXPECT_TRUE(std::get<app::RunArgsRefused>(r).usage) << opt;
  }
}

}  // namespace
