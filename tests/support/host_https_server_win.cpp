/*
 * Sets up a TLS file server on the host: start() picks a free loopback port, makes a folder under
 * /tmp that it reaches through Z:, and writes the response files and one shell script there. The
 * script does the rest on the host: it makes the certificates, renames the files, runs openssl and
 * removes the folder at the end. No process handle is kept, so start() learns that the server is
 * ready by reading its log file, and the server ends through its connection count or its time
 * limit.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/host_https_server.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Port 0 in bind() lets the system choose a free port, which getsockname() then tells. The socket
// is closed again so that openssl can take that port; a result of 0 stands for a failure.
std::uint16_t freeLoopbackPort() {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  std::uint16_t port = 0;
  if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (s != INVALID_SOCKET) ::closesocket(s);
  WSACleanup();
  return port;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

bool HostHttpsServer::available() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

base::Result<std::unique_ptr<HostHttpsServer>> HostHttpsServer::start(const std::vector<std::string>& certificateNames,
                                                                      const std::vector<File>& files,
                                                                      int connections) {
  if (!available()) return base::fail("servidor HTTPS do hospedeiro só sob o Wine");
  std::unique_ptr<HostHttpsServer> server(new HostHttpsServer);
  server->port_ = freeLoopbackPort();
  if (server->port_ == 0) return base::fail("nenhuma porta livre");
  const std::string unixDir = "/tmp/sonvale-host-https-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(GetTickCount64());
  // Z: is the host's root in every Wine prefix.
  server->dir_ = std::filesystem::path(L"Z:" + wide(unixDir));
  std::error_code ec;
  std::filesystem::create_directories(server->dir_, ec);
  if (ec) return base::fail("pasta do servidor: " + ec.message());

  std::string altNames;
  for (const auto& n : certificateNames) {
    const bool ip = n.find_first_not_of("0123456789.") == std::string::npos;
    if (!altNames.empty()) altNames += ',';
    altNames += ip ? "IP:" : "DNS:";
    altNames += n;
  }
  const std::string newCa = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                            "-addext basicConstraints=critical,CA:TRUE "
                            "-addext keyUsage=critical,keyCertSign,cRLSign ";
  std::ostringstream script;
  // With set -e the first failing command ends the script. The log then never says ACCEPT, and
  // start() fails at its time limit.
  script << "set -e\ncd " << unixDir << "\n"
         << newCa << "-keyout ca.key -out ca.pem -subj '/CN=Sonvale CA de teste' 2>/dev/null\n"
         << newCa << "-keyout other.key -out other.pem -subj '/CN=Outra CA' 2>/dev/null\n"
         << "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
            "-subj '/CN=servidor de teste' 2>/dev/null\n"
         << "printf 'subjectAltName=" << altNames
         << "\\nextendedKeyUsage=serverAuth\\nbasicConstraints=CA:FALSE\\n' > ext.cnf\n"
         << "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
            "-out srv.pem 2>/dev/null\n";
  // Targets may hold characters Windows forbids in file names ("?", ":"),
  // so the host gives the files their names.
  for (size_t i = 0; i < files.size(); ++i) {
    // The target goes into the script in single quotes, which a quote inside it would close.
    if (files[i].target.find('\'') != std::string::npos) return base::fail("alvo com aspas");
    // With -HTTP openssl sends a file as it is, so the status line and headers must be in it. A
    // body of 3 bytes gives Content-Length: 3.
    const std::string body = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(files[i].body.size()) +
                             "\r\nConnection: close\r\n\r\n" + files[i].body;
    const std::string staged = "file" + std::to_string(i);
    // The stream is a temporary, so the file is closed at the end of this statement, before the
    // script runs.
    std::ofstream(server->dir_ / staged, std::ios::binary) << body;
    script << "mv " << staged << " '" << files[i].target << "'\n";
  }
  // The folder goes with the server (Windows cannot name every file in it).
  script << "set +e\ntimeout 60 openssl s_server -accept 127.0.0.1:" << server->port_
         << " -cert srv.pem -key srv.key -HTTP -naccept " << connections << " > server.log 2>&1\n"
         << "cd / && rm -rf " << unixDir << "\n";
  // The set +e above lets the removal run even when the server ends with a failing status, as it
  // does when `timeout` stops it.
  std::ofstream(server->dir_ / "serve.sh", std::ios::binary) << script.str();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it needs a buffer of its own.
  std::wstring cmd = L"Z:\\bin\\sh " + wide(unixDir) + L"/serve.sh";
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return base::fail("sh do hospedeiro não iniciou");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  // s_server says ACCEPT once it listens. No probing connection: it would
  // use up one of the server's connections.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // While the log does not exist yet, readFile() gives an empty string and the loop goes on.
  while (readFile(server->dir_ / "server.log").find("ACCEPT") == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return base::fail("openssl s_server não iniciou");
    std::this_thread::sleep_for(50ms);
  }
  return server;
}

// The host's script removes the folder once the server has ended; Windows
// file calls could not even name every file in it.
HostHttpsServer::~HostHttpsServer() = default;

}  // namespace testsupport
