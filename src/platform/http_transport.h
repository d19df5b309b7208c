// Inside the HTTP client: what a platform's transport does for one request
// of a redirect chain. The chain itself (redirect rule, body cap, sink) is
// run by the portable part in http_client.cpp. Not for use outside it.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "platform/http_client.h"

namespace platform::http {

struct Hop {
  const std::string& url;
  const std::vector<HttpHeader>& headers;
  base::Deadline deadline;  // the exchange's overall deadline, or base::kNoDeadline
  std::stop_token token;

  // Called once the status line and headers are in (also for an empty body),
  // with the absolute address of a Location header (empty when there is
  // none). False: do not read the body.
  std::function<bool(int status, const std::string& location)> head;
  // Body bytes in order. False: stop reading; the hop still succeeds.
  std::function<bool(std::span<const char> data)> body;
  // Non-null: a POST with this body; null: a GET.
  const std::string* postBody = nullptr;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Error texts follow HttpClient::get: the token's error, the overall
  // deadline's error, or "falha na requisição HTTP: ...".
  virtual base::Status fetch(const Hop& hop) = 0;
};

std::unique_ptr<Transport> makeTransport(const HttpClientOptions& options);

// "falha na requisição HTTP: <detail>"
base::Error requestError(std::string_view detail);

}  // namespace platform::http
