// name_resolver.h on Windows: GetAddrInfoExW in overlapped mode. Winsock
// runs the lookup and calls our completion routine from its own thread; we
// wait for that or for the token. On a stop we ask GetAddrInfoExCancel
// (where the system has it) and leave; the completion routine, which always
// comes, holds the last reference to the request and frees it. Each request
// keeps its own WSAStartup reference, so Winsock stays up for exactly as long
// as a lookup can still touch it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/cancel.h"
#include "base/text.h"
#include "platform/name_resolver.h"
#include "platform/resolved_addresses.h"
#include "platform/win_error.h"

namespace platform {

namespace {

// Not declared by every MinGW header set; bound at run time so that the
// program still loads where the system lacks it.
using GetAddrInfoExCancelFn = int(WSAAPI*)(LPHANDLE);

GetAddrInfoExCancelFn cancelFunction() {
  HMODULE ws2 = GetModuleHandleW(L"ws2_32.dll");
  if (!ws2) return nullptr;
  return reinterpret_cast<GetAddrInfoExCancelFn>(
      reinterpret_cast<void*>(GetProcAddress(ws2, "GetAddrInfoExCancel")));
}

struct Lookup;

// What Winsock hands back to the completion routine; a plain struct whose
// first member is the OVERLAPPED, so the one pointer leads to the other.
struct Pending {
  OVERLAPPED overlapped{};
  Lookup* lookup = nullptr;
};

struct Lookup {
  Pending pending;
  std::wstring host;
  ADDRINFOEXW hints{};
  ADDRINFOEXW* result = nullptr;
  HANDLE cancelHandle = nullptr;
  bool winsockUp = false;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  DWORD error = 0;
  std::shared_ptr<Lookup> self;  // the completion routine's reference

  ~Lookup() {
    if (result) FreeAddrInfoExW(result);
    if (winsockUp) WSACleanup();
  }
};

void CALLBACK lookupFinished(DWORD error, DWORD /*bytes*/, LPWSAOVERLAPPED overlapped) {
  Lookup* l = reinterpret_cast<Pending*>(overlapped)->lookup;
  std::shared_ptr<Lookup> keep = std::move(l->self);
  {
    std::lock_guard lock(l->mu);
    l->done = true;
    l->error = error;
  }
  l->cv.notify_all();
}

std::string systemText(DWORD err) { return windowsErrorText(err); }

base::Error lookupError(std::string_view host, DWORD code) {
  return base::errorf("não foi possível resolver o nome %.*s: %s", static_cast<int>(host.size()), host.data(),
                      systemText(code).c_str());
}

}  // namespace

base::Result<std::vector<IpAddress>> lookupHostAddresses(std::string_view host, std::stop_token token) {
  if (token.stop_requested()) return std::unexpected(base::stopError(token));
  // Winsock reads "127.1" or "010" parts as numbers too (inet_addr), and a
  // name lookup of such a text would be no better.
  if (auto form = checkIPv4Form(host); !form) return std::unexpected(form.error());

  auto lookup = std::make_shared<Lookup>();
  WSADATA wsa;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0)
    return std::unexpected(lookupError(host, static_cast<DWORD>(rc)));
  lookup->winsockUp = true;

  lookup->host = base::wide(host);
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  lookup->pending.lookup = lookup.get();
  lookup->self = lookup;

  const int rc = GetAddrInfoExW(lookup->host.c_str(), nullptr, NS_ALL, nullptr, &lookup->hints,
                                &lookup->result, nullptr, &lookup->pending.overlapped,
                                reinterpret_cast<LPLOOKUPSERVICE_COMPLETION_ROUTINE>(&lookupFinished),
                                &lookup->cancelHandle);
  if (rc != WSA_IO_PENDING) {
    // Finished (or refused) at once: no completion routine follows.
    lookup->self.reset();
    if (rc != 0) return std::unexpected(lookupError(host, static_cast<DWORD>(rc)));
    std::lock_guard lock(lookup->mu);
    lookup->done = true;
  }

  {
    std::unique_lock lock(lookup->mu);
    lookup->cv.wait(lock, token, [&] { return lookup->done; });
    if (!lookup->done) {
      const HANDLE cancelHandle = lookup->cancelHandle;
      lock.unlock();
      if (auto cancel = cancelFunction()) {
        HANDLE h = cancelHandle;
        cancel(&h);  // best effort: the completion routine runs either way
      }
      return std::unexpected(base::stopError(token));
    }
  }

  if (lookup->error != 0) return std::unexpected(lookupError(host, lookup->error));

  return detail::addressesOf(lookup->result);
}

}  // namespace platform
