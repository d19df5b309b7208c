// divadir-update-site: a local HTTPS update site for tests and demos. It
// serves /updates.json and /releases/... from a folder, with a certificate
// authority of its own that only those who are given its file trust, and
// answers as hostilely as its rules file says (site.h).
//
//   divadir-update-site --root DIR [--listen ADDR] [--port N] [--name HOST]...
//                       [--ca-out FILE] [--rules FILE] [--ready-file FILE]
//                       [--stop-file FILE] [--for SECONDS] [--log FILE]
//
// --port 0 takes any free port. Once it accepts connections it prints
// "https://HOST:PORT/ CA FILE" on standard output and writes the port to the
// ready file, which it removes again when it has stopped. The rules file is
// read again for every request, so a test can
// change the site's behaviour between requests. The log file gets a line
// per request read, its method and target, followed by its headers, each on
// a line of its own indented by two spaces. It ends on SIGINT or
// SIGTERM, when the stop file appears, when its root folder is removed, or
// after --for seconds.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "site.h"
#include "support/https_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "divadir-update-site: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: divadir-update-site --root DIR [--listen ADDR] [--port N] [--name HOST]...\n"
               "                           [--ca-out FILE] [--rules FILE] [--ready-file FILE]\n"
               "                           [--stop-file FILE] [--for SECONDS] [--log FILE]\n");
  return 2;
}

bool writeFileAtomically(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!(out << text)) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root, caOut, rulesFile, readyFile, stopFile, logFile;
  testsupport::TestHttpServer::Options options;
  options.port = 443;
  std::vector<std::string> names;
  long lifetime = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = value();
    if (!v) return usage("falta o valor de " + arg);
    if (arg == "--root") {
      root = v;
    } else if (arg == "--listen") {
      options.address = v;
    } else if (arg == "--port") {
      const long p = std::strtol(v, nullptr, 10);
      if (p < 0 || p > 65535) return usage("porta inválida");
      options.port = static_cast<std::uint16_t>(p);
    } else if (arg == "--name") {
      names.emplace_back(v);
    } else if (arg == "--ca-out") {
      caOut = v;
    } else if (arg == "--rules") {
      rulesFile = v;
    } else if (arg == "--ready-file") {
      readyFile = v;
    } else if (arg == "--stop-file") {
      stopFile = v;
    } else if (arg == "--log") {
      logFile = v;
    } else if (arg == "--for") {
      lifetime = std::strtol(v, nullptr, 10);
    } else {
      return usage("opção desconhecida: " + arg);
    }
  }
  if (root.empty()) return usage("falta --root");
  if (!names.empty()) options.certificateNames = names;
  if (auto rules = updatesite::loadRules(rulesFile); !rules) return usage(rules.error().text);

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);

  std::mutex logMu;
  auto server = testsupport::TestHttpServer::start(options, [&](const testsupport::ReceivedRequest& request) {
    if (!logFile.empty()) {
      std::lock_guard lock(logMu);
      std::ofstream log(logFile, std::ios::binary | std::ios::app);
      log << request.method << ' ' << request.target << '\n';
      for (const auto& [name, value] : request.headers) log << "  " << name << ": " << value << '\n';
    }
    auto rules = updatesite::loadRules(rulesFile);
    if (!rules) {
      testsupport::CannedResponse broken;
      broken.status = 500;
      broken.body = rules.error().text;
      return broken;
    }
    return updatesite::respond(root, *rules, request);
  });
  if (!server) {
    std::fprintf(stderr, "divadir-update-site: %s\n", server.error().text.c_str());
    return 1;
  }
  std::filesystem::path ca = (*server)->caFile();
  if (!caOut.empty()) {
    std::error_code ec;
    std::filesystem::copy_file(ca, caOut, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::fprintf(stderr, "divadir-update-site: %s: %s\n", caOut.c_str(), ec.message().c_str());
      return 1;
    }
    ca = caOut;
  }
  std::printf("https://%s:%u/ CA %s\n", options.certificateNames.front().c_str(), (*server)->port(), ca.c_str());
  std::fflush(stdout);
  if (!readyFile.empty() && !writeFileAtomically(readyFile, std::to_string((*server)->port()) + "\n")) {
    std::fprintf(stderr, "divadir-update-site: %s não gravado\n", readyFile.c_str());
    return 1;
  }

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
  while (!g_stop) {
    if (lifetime > 0 && std::chrono::steady_clock::now() >= until) break;
    std::error_code ec;
    if (!stopFile.empty() && std::filesystem::exists(stopFile, ec)) break;
    // A folder taken away under it means whoever started it is gone.
    if (!std::filesystem::exists(root, ec) && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Says it has stopped serving: the ready file goes.
  if (!readyFile.empty()) {
    server->reset();
    std::error_code ec;
    std::filesystem::remove(readyFile, ec);
  }
  return 0;
}
