// divadir-audio-server: the local SRT relay that plays the audio server for
// tests and the local demo.
//
//   divadir-audio-server [--listen ADDR] [--port N]
//                        [--passphrase TEXT | --passphrase-file FILE] [--key-length 16|24|32]
//
// With a passphrase every caller must bring the same one (SRT's AES
// encryption); the others are refused in the handshake. --passphrase-file
// keeps it off the process list (its first line; a test relay may take the
// text on the command line). The passphrase itself is never printed.
//
// Prints "listening on ADDR:PORT" on stderr once callers can connect, one
// line per connection event after that, and exits 0 on SIGTERM or SIGINT
// after closing every socket.
#include "relay.h"

#include <srt/srt.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void onStopSignal(int) { g_stop = 1; }

int usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "divadir-audio-server: %s\n", why);
  std::fprintf(stderr,
               "usage: divadir-audio-server [--listen ADDR] [--port N]\n"
               "                            [--passphrase TEXT | --passphrase-file FILE] [--key-length 16|24|32]\n"
               "  --listen ADDR           IPv4 address to listen on (default 127.0.0.1)\n"
               "  --port N                UDP port, 0 for any free one (default 8890)\n"
               "  --passphrase TEXT       SRT passphrase (10 to 79 bytes) every caller must bring\n"
               "  --passphrase-file FILE  the same, read from the file's first line\n"
               "  --key-length N          AES key length in bytes: 16, 24 or 32 (default: the caller's)\n");
  return 2;
}

// The file's first line, without its line break.
bool readFirstLine(const char* file, std::string& line) {
  std::FILE* f = std::fopen(file, "rb");
  if (f == nullptr) return false;
  char buffer[256];
  const bool got = std::fgets(buffer, sizeof buffer, f) != nullptr;
  std::fclose(f);
  if (!got) return false;
  line = buffer;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return true;
}

bool parsePort(const char* text, int& port) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 65535) return false;
  port = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int port = 8890;
  std::string passphrase;
  int keyLength = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(nullptr);
      return 0;
    }
    if (arg == "--listen" || arg == "--port" || arg == "--passphrase" || arg == "--passphrase-file" ||
        arg == "--key-length") {
      if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
      const char* value = argv[++i];
      if (arg == "--listen") {
        address = value;
      } else if (arg == "--passphrase") {
        passphrase = value;
      } else if (arg == "--passphrase-file") {
        if (!readFirstLine(value, passphrase)) return usage("cannot read the passphrase file");
      } else if (arg == "--key-length") {
        const std::string v = value;
        if (v != "16" && v != "24" && v != "32") return usage("--key-length needs 16, 24 or 32");
        keyLength = std::atoi(value);
      } else if (!parsePort(value, port)) {
        return usage("--port needs a number from 0 to 65535");
      }
      continue;
    }
    return usage(("unknown argument: " + audio_server::printable(arg)).c_str());
  }

  // Never echoed: a wrong one is reported by its length alone.
  if (!passphrase.empty() && (passphrase.size() < 10 || passphrase.size() > 79)) {
    return usage(("the passphrase has " + std::to_string(passphrase.size()) + " bytes; SRT takes 10 to 79").c_str());
  }

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A reader of our stderr that went away must not take the relay with it.
  std::signal(SIGPIPE, SIG_IGN);

  // libsrt reports refused handshakes and lost peers as errors of its own;
  // the relay logs those events itself, one line each.
  srt_setloglevel(LOG_CRIT);
  if (srt_startup() < 0) {
    audio_server::logLine("cannot start libsrt: %s", srt_getlasterror_str());
    return 1;
  }

  int rc = 0;
  {
    // Outlives srt_cleanup: libsrt's handshake thread may call into it
    // until then.
    audio_server::Relay relay;
    if (!passphrase.empty()) relay.requirePassphrase(passphrase, keyLength);
    std::string error;
    if (!relay.listen(address, port, error)) {
      audio_server::logLine("cannot listen on %s:%d: %s", audio_server::printable(address).c_str(),
                            port, error.c_str());
      relay.close();
      srt_cleanup();
      return 1;
    }
    if (!passphrase.empty()) audio_server::logLine("callers must bring the passphrase");
    audio_server::logLine("listening on %s", relay.endpoint().c_str());
    bool ok = relay.run(g_stop);
    relay.close();
    srt_cleanup();
    audio_server::logLine(ok ? "stopped" : "stopped after an error");
    rc = ok ? 0 : 1;
  }
  return rc;
}
