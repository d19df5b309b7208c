// HTTP client transport on Windows: WinHTTP in asynchronous mode. Every
// step (send, response head, each read) is started here and completed by
// WinHTTP's callback, which only records what happened in the request's
// shared state; this thread waits for that, for the token or for the
// deadline. On a stop the request handle is closed and the thread leaves at
// once: the state stays alive for late callbacks until WinHTTP reports the
// handle closed.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "platform/http_transport.h"
#include "platform/win_error.h"

namespace platform::http {

namespace {

using base::narrow;
using base::wide;

// WinHTTP's own codes have their texts in winhttp.dll.
std::string systemText(DWORD err) {
  void* winhttp = nullptr;
  if (err >= WINHTTP_ERROR_BASE && err <= WINHTTP_ERROR_LAST) winhttp = GetModuleHandleW(L"winhttp.dll");
  return windowsErrorText(err, winhttp);
}

// One request's state, shared by this thread and WinHTTP's callback. The
// callback's reference (`self`) is dropped when WinHTTP says the handle is
// closing, which is the last notice it ever sends for it.
struct Request {
  std::mutex mu;
  std::condition_variable_any cv;
  bool connected = false;  // the TLS handshake (if any) is done, the request goes out
  bool sent = false;
  bool headers = false;
  bool dataAvailable = false;
  DWORD availableBytes = 0;
  bool readDone = false;
  DWORD readBytes = 0;
  std::optional<DWORD> asyncError;
  std::optional<std::string> certError;

  HINTERNET handle = nullptr;
  bool closeRequested = false;
  std::vector<char> buffer = std::vector<char>(64 * 1024);

  // The test-only extra authority, and the host it must vouch for.
  HCERTSTORE extraStore = nullptr;
  std::wstring host;

  std::shared_ptr<Request> self;

  ~Request() {
    if (extraStore) CertCloseStore(extraStore, 0);
  }

  // Closes the handle once, from whichever side gets here first; never
  // under `mu`, since WinHTTP may call back from inside WinHttpCloseHandle.
  void close() {
    HINTERNET h = nullptr;
    {
      std::lock_guard lock(mu);
      if (closeRequested) return;
      closeRequested = true;
      h = handle;
    }
    if (h) WinHttpCloseHandle(h);
  }
};

// True when the server's chain ends at a system authority (WinHTTP's own
// verdict, which the extra-CA mode relaxed) or at the extra authority, and
// the certificate is good for `host`.
std::optional<std::string> checkAgainstExtraCa(PCCERT_CONTEXT server, HCERTSTORE extra, const std::wstring& host) {
  HCERTSTORE pool = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (!pool) return "certificado do servidor não verificado";
  CertAddStoreToCollection(pool, extra, 0, 0);
  if (server->hCertStore) CertAddStoreToCollection(pool, server->hCertStore, 0, 0);

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  std::optional<std::string> verdict;
  if (!CertGetCertificateChain(nullptr, server, nullptr, pool, &para, 0, nullptr, &chain) || !chain) {
    verdict = "certificado do servidor não verificado";
  } else {
    DWORD status = chain->TrustStatus.dwErrorStatus;
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
      // Acceptable only when that root is the extra authority itself.
      const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
      PCCERT_CONTEXT root =
          simple && simple->cElement ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
      PCCERT_CONTEXT known = root ? CertFindCertificateInStore(extra, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                 root, nullptr)
                                  : nullptr;
      if (known) {
        CertFreeCertificateContext(known);
        status &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
      }
    }
    status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (status != CERT_TRUST_NO_ERROR) {
      verdict = "certificado do servidor não confiável";
    } else {
      HTTPSPolicyCallbackData ssl{};
      ssl.cbStruct = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // the root was judged above
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS result{};
      result.cbSize = sizeof result;
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result) || result.dwError != 0)
        verdict = "certificado do servidor não vale para " + narrow(host);
    }
    CertFreeCertificateChain(chain);
  }
  CertCloseStore(pool, 0);
  return verdict;
}

void CALLBACK onStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
  auto* r = reinterpret_cast<Request*>(context);
  if (!r) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      std::optional<std::string> rejected;
      if (r->extraStore) {
        PCCERT_CONTEXT server = nullptr;
        DWORD size = sizeof server;
        if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) || !server) {
          rejected = "certificado do servidor indisponível";
        } else {
          rejected = checkAgainstExtraCa(server, r->extraStore, r->host);
          CertFreeCertificateContext(server);
        }
      }
      {
        std::lock_guard lock(r->mu);
        r->connected = true;
        if (rejected) r->certError = rejected;
      }
      r->cv.notify_all();
      // Not one byte of the request goes to a server we do not trust.
      if (rejected) r->close();
      return;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: {
      std::lock_guard lock(r->mu);
      r->connected = true;
      r->sent = true;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: {
      std::lock_guard lock(r->mu);
      r->headers = true;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
      std::lock_guard lock(r->mu);
      r->availableBytes = info ? *static_cast<const DWORD*>(info) : 0;
      r->dataAvailable = true;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
      std::lock_guard lock(r->mu);
      r->readBytes = infoLength;
      r->readDone = true;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      std::lock_guard lock(r->mu);
      r->asyncError = result ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      std::shared_ptr<Request> last = std::move(r->self);
      {
        std::lock_guard lock(r->mu);
        r->asyncError = r->asyncError.value_or(ERROR_WINHTTP_OPERATION_CANCELLED);
      }
      r->cv.notify_all();
      return;  // `last` may free r here
    }
    default:
      return;
  }
  r->cv.notify_all();
}

HCERTSTORE loadCaFile(const std::filesystem::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "certificado extra ilegível: " + narrow(file.native());
    return nullptr;
  }
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD derSize = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                            &derSize, nullptr, nullptr)) {
    error = "certificado extra ilegível: " + narrow(file.native());
    return nullptr;
  }
  std::vector<BYTE> der(derSize);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                       &derSize, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!store || !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), derSize,
                                                   CERT_STORE_ADD_ALWAYS, nullptr)) {
    if (store) CertCloseStore(store, 0);
    error = "certificado extra ilegível: " + narrow(file.native());
    return nullptr;
  }
  return store;
}

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const HttpClientOptions& options) : options_(options) {
    // No agent name: requests carry only the headers the caller gives.
    session_ = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                           WINHTTP_FLAG_ASYNC);
    if (!session_) {
      setupError_ = systemText(GetLastError());
      return;
    }
    const DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                          WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
    if (WinHttpSetStatusCallback(session_, &onStatus, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      setupError_ = systemText(GetLastError());
      return;
    }
    if (!options_.extraCaFile.empty()) extraStore_ = loadCaFile(options_.extraCaFile, setupError_);
  }

  ~WinHttpTransport() override {
    if (extraStore_) CertCloseStore(extraStore_, 0);
    if (session_) WinHttpCloseHandle(session_);
  }

  base::Status fetch(const Hop& hop) override;

 private:
  HttpClientOptions options_;
  HINTERNET session_ = nullptr;
  HCERTSTORE extraStore_ = nullptr;
  std::string setupError_;
};

enum class Wait { ok, failed, stopped, deadline };

template <class Ready>
Wait waitFor(Request& r, const Hop& hop, base::Deadline until, Ready ready) {
  std::unique_lock lock(r.mu);
  const auto end = base::detail::waitUntil(r.cv, lock, hop.token, until,
                                           [&] { return ready() || r.asyncError || r.certError; });
  if (end == base::detail::WaitEnd::stopped) return Wait::stopped;
  if (r.certError || (r.asyncError && !ready())) return Wait::failed;
  if (end == base::detail::WaitEnd::timedOut) return Wait::deadline;
  return Wait::ok;
}

base::Status WinHttpTransport::fetch(const Hop& hop) {
  if (!setupError_.empty()) return std::unexpected(requestError(setupError_));
  if (!session_) return std::unexpected(requestError("WinHTTP indisponível"));

  const std::wstring url = wide(hop.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS))
    return std::unexpected(requestError("endereço inválido: " + hop.url));
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  if (auto hash = extra.find(L'#'); hash != std::wstring::npos) extra.erase(hash);
  target += extra;
  if (target.empty()) target = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  HINTERNET connection = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
  if (!connection) return std::unexpected(requestError(systemText(GetLastError())));

  auto r = std::make_shared<Request>();
  r->host = host;
  if (secure && extraStore_) r->extraStore = CertDuplicateStore(extraStore_);

  const base::Deadline started = base::Clock::now();
  base::Status outcome;
  auto fail = [&](base::Error e) {
    outcome = std::unexpected(std::move(e));
    return outcome;
  };
  // A call that failed at once: after the deadline or a stop, say so
  // (WinHTTP reports its own time-out, set to the same limit).
  auto failCall = [&]() {
    const DWORD err = GetLastError();
    if (hop.token.stop_requested()) return fail(base::stopError(hop.token));
    if (base::Clock::now() >= hop.deadline) return fail(base::deadlineError());
    return fail(requestError(systemText(err)));
  };
  auto failWait = [&](Wait w) {
    if (w == Wait::stopped) return fail(base::stopError(hop.token));
    // WinHTTP's own time-outs are set to the same limit and may report first.
    if (w == Wait::deadline || base::Clock::now() >= hop.deadline) return fail(base::deadlineError());
    std::lock_guard lock(r->mu);
    if (r->certError) return fail(requestError(*r->certError));
    return fail(requestError(systemText(r->asyncError.value_or(ERROR_WINHTTP_INTERNAL_ERROR))));
  };

  const wchar_t* verb = hop.postBody != nullptr ? L"POST" : L"GET";
  HINTERNET request = WinHttpOpenRequest(connection, verb, target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) {
    fail(requestError(systemText(GetLastError())));
    WinHttpCloseHandle(connection);
    return outcome;
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(r.get());
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    fail(requestError(systemText(GetLastError())));
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    return outcome;
  }
  r->handle = request;
  r->self = r;  // from here on WinHTTP's closing notice releases it

  auto steps = [&]() -> base::Status {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;  // the chain is ours, under the redirect rule
    WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (r->extraStore) {
      // WinHTTP still checks names and dates; the root is judged when the
      // connection is up (onStatus, before the request is sent).
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
        return fail(requestError(systemText(GetLastError())));
    }
    // The limits are enforced here; WinHTTP's own time-outs are set to the
    // same values because some WinHTTP implementations (Wine's) block inside
    // a call now and then, where only its own time-out can end the wait.
    if (options_.overallTimeout.count() > 0 || options_.handshakeTimeout.count() > 0) {
      auto ms = [](std::chrono::milliseconds d) {
        return d.count() > 0 ? static_cast<int>(std::min<std::int64_t>(d.count(), INT32_MAX)) : 0;
      };
      const int overall = ms(options_.overallTimeout);
      const int connect = options_.handshakeTimeout.count() > 0 ? ms(options_.handshakeTimeout) : overall;
      const int rest = overall > 0 ? overall : 30000;  // WinHTTP's default for sending and receiving
      WinHttpSetTimeouts(request, 0, connect, rest, rest);
    }
    std::wstring headerBlock;
    for (const auto& h : hop.headers) headerBlock += wide(h.name) + L": " + wide(h.value) + L"\r\n";
    if (!headerBlock.empty() &&
        !WinHttpAddRequestHeaders(request, headerBlock.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return fail(requestError(systemText(GetLastError())));

    // A POST's body goes with the request; it lives in the caller's request
    // until this fetch returns, which outlasts the send.
    void* postData = WINHTTP_NO_REQUEST_DATA;
    DWORD postSize = 0;
    if (hop.postBody != nullptr) {
      postData = const_cast<char*>(hop.postBody->data());
      postSize = static_cast<DWORD>(hop.postBody->size());
    }
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, postData, postSize, postSize, context))
      return failCall();

    // Connection set-up (TCP and TLS) under its own, shorter limit.
    base::Deadline setupLimit = hop.deadline;
    if (options_.handshakeTimeout.count() > 0) setupLimit = std::min(setupLimit, started + options_.handshakeTimeout);
    Wait w = waitFor(*r, hop, setupLimit, [&] { return r->connected; });
    if (w == Wait::deadline && base::Clock::now() < hop.deadline)
      return fail(requestError("tempo esgotado ao estabelecer a conexão"));
    if (w != Wait::ok) return failWait(w);

    if (w = waitFor(*r, hop, hop.deadline, [&] { return r->sent; }); w != Wait::ok) return failWait(w);
    if (!WinHttpReceiveResponse(request, nullptr)) return failCall();
    if (w = waitFor(*r, hop, hop.deadline, [&] { return r->headers; }); w != Wait::ok) return failWait(w);

    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return fail(requestError(systemText(GetLastError())));
    std::string location;
    if (isRedirectStatus(static_cast<int>(status))) {
      DWORD bytes = 0;
      WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                          &bytes, WINHTTP_NO_HEADER_INDEX);
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && bytes > 0) {
        std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(request, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, value.data(),
                                &bytes, WINHTTP_NO_HEADER_INDEX)) {
          value.resize(bytes / sizeof(wchar_t));
          location = resolveReference(hop.url, narrow(value));
        }
      }
    }
    if (!hop.head(static_cast<int>(status), location)) return outcome;

    for (;;) {
      // First wait for data, then read only what has arrived: Wine's
      // WinHttpReadData blocks its caller until data comes even in
      // asynchronous mode, where a stop could not reach it, while the
      // availability query completes through the callback as it should.
      {
        std::lock_guard lock(r->mu);
        r->dataAvailable = false;
        r->availableBytes = 0;
        r->readDone = false;
        r->readBytes = 0;
      }
      if (!WinHttpQueryDataAvailable(request, nullptr)) return failCall();
      if (w = waitFor(*r, hop, hop.deadline, [&] { return r->dataAvailable; }); w != Wait::ok) return failWait(w);
      DWORD available = 0;
      {
        std::lock_guard lock(r->mu);
        available = r->availableBytes;
      }
      if (available == 0) return outcome;  // the end of the body
      const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(r->buffer.size()));
      if (!WinHttpReadData(request, r->buffer.data(), want, nullptr)) return failCall();
      if (w = waitFor(*r, hop, hop.deadline, [&] { return r->readDone; }); w != Wait::ok) return failWait(w);
      DWORD n = 0;
      {
        std::lock_guard lock(r->mu);
        n = r->readBytes;
      }
      if (n == 0) return outcome;
      if (!hop.body(std::span<const char>(r->buffer.data(), n))) return outcome;
    }
  };
  steps();

  r->close();
  WinHttpCloseHandle(connection);
  return outcome;
}

}  // namespace

std::unique_ptr<Transport> makeTransport(const HttpClientOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace platform::http
