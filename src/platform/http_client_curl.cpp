// HTTP client transport on Linux: libcurl's multi interface, so that the
// wait for the network can be woken by a stopped token at once instead of
// at curl's next progress tick. One multi handle per client keeps its
// connections; destroying the client closes them.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "platform/http_transport.h"

namespace platform::http {

namespace {

std::once_flag curlInitOnce;

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const HttpClientOptions& options) : options_(options) {
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
  }

  ~CurlTransport() override {
    if (multi_) curl_multi_cleanup(multi_);
  }

  base::Status fetch(const Hop& hop) override;

 private:
  struct Transfer {
    const Hop* hop = nullptr;
    CURL* easy = nullptr;
    bool headSeen = false;
    bool stoppedByUs = false;
  };

  static size_t onData(char* data, size_t size, size_t count, void* user);
  static bool deliverHead(Transfer& t);

  HttpClientOptions options_;
  CURLM* multi_ = nullptr;
};

bool CurlTransport::deliverHead(Transfer& t) {
  t.headSeen = true;
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  // CURLINFO_REDIRECT_URL is only filled in once the transfer is over, too
  // late for a body we want to leave unread, so the header is read as it came.
  std::string location;
  curl_header* h = nullptr;
  if (curl_easy_header(t.easy, "Location", 0, CURLH_HEADER, -1, &h) == CURLHE_OK && h && h->value)
    location = resolveReference(t.hop->url, h->value);
  return t.hop->head(static_cast<int>(status), location);
}

size_t CurlTransport::onData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.headSeen && !deliverHead(t)) {
    t.stoppedByUs = true;
    return n == 0 ? CURL_WRITEFUNC_ERROR : 0;
  }
  if (n == 0) return 0;
  if (!t.hop->body(std::span<const char>(data, n))) {
    t.stoppedByUs = true;
    return 0;  // anything but n ends the transfer
  }
  return n;
}

base::Status CurlTransport::fetch(const Hop& hop) {
  if (!multi_) return std::unexpected(requestError("libcurl indisponível"));
  Transfer t;
  t.hop = &hop;
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected(requestError("libcurl indisponível"));

  curl_slist* headers = nullptr;
  for (const auto& h : hop.headers) {
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  char errorText[CURL_ERROR_SIZE] = {};

  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  if (hop.postBody != nullptr) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.postBody->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, hop.postBody->data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the chain is ours, under the redirect rule
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct: no proxy, whatever the environment says
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.extraCaFile.empty()) {
    // Replaces the bundle file only; the system's hashed directory stays in
    // use, so the system's authorities remain trusted beside the extra one.
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.extraCaFile.c_str());
  }
  if (options_.handshakeTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.handshakeTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlTransport::onData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

  base::Status outcome;
  if (const CURLMcode added = curl_multi_add_handle(multi_, e); added != CURLM_OK) {
    outcome = std::unexpected(requestError(curl_multi_strerror(added)));
  } else {
    std::optional<CURLcode> done;
    {
      CURLM* multi = multi_;
      std::stop_callback wake(hop.token, [multi] { curl_multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        const CURLMcode performed = curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
        }
        if (done) break;
        if (performed != CURLM_OK) {
          outcome = std::unexpected(requestError(curl_multi_strerror(performed)));
          break;
        }
        if (hop.token.stop_requested()) {
          outcome = std::unexpected(base::stopError(hop.token));
          break;
        }
        const base::Deadline now = base::Clock::now();
        if (now >= hop.deadline) {
          outcome = std::unexpected(base::deadlineError());
          break;
        }
        // Wake up at least once a second and at the deadline.
        auto wait = std::chrono::milliseconds(1000);
        if (hop.deadline != base::kNoDeadline)
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(hop.deadline - now));
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 1)), nullptr);
      }
    }
    if (done) {
      if (*done == CURLE_OK) {
        if (!t.headSeen) deliverHead(t);  // an empty body never reached onData
      } else if (!(*done == CURLE_WRITE_ERROR && t.stoppedByUs)) {
        if (hop.token.stop_requested())
          outcome = std::unexpected(base::stopError(hop.token));
        else if (base::Clock::now() >= hop.deadline)
          outcome = std::unexpected(base::deadlineError());
        else
          outcome = std::unexpected(requestError(errorText[0] ? errorText : curl_easy_strerror(*done)));
      }
    }
    curl_multi_remove_handle(multi_, e);
  }
  curl_easy_cleanup(e);
  curl_slist_free_all(headers);
  return outcome;
}

}  // namespace

std::unique_ptr<Transport> makeTransport(const HttpClientOptions& options) {
  return std::make_unique<CurlTransport>(options);
}

}  // namespace platform::http
