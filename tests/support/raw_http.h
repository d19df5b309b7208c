// Plain TCP clients for the tests of the status server: well-behaved
// requests, and the hostile ones a well-kept HTTP client will not send
// (oversized headers, a request trickled a byte at a time, a thousand
// connections held open).
//
//   auto r = fixture::httpGet("127.0.0.1", port, "/status", {"Authorization: Bearer x"});
//   if (r && r->status == 200) ... r->body ...
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace fixture {

struct RawResponse {
  int status = 0;        // 0: the server closed without an answer
  std::string headers;   // the status line and headers as sent
  std::string body;
};

// Sends `request` as it stands and reads until the server closes (or
// `timeout` passes, which is an error).
base::Result<RawResponse> rawExchange(const std::string& host, uint16_t port, const std::string& request,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// GET `path` with "Connection: close" and the extra header lines given.
base::Result<RawResponse> httpGet(const std::string& host, uint16_t port, const std::string& path,
                                  const std::vector<std::string>& headers = {},
                                  const std::string& method = "GET");

// A TCP connection the test holds open and writes to as it pleases.
class RawConnection {
 public:
  static base::Result<RawConnection> open(const std::string& host, uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  // False once the server has closed the connection (or reset it).
  bool send(const std::string& bytes);
  // Whether the server has closed its side, looking for up to `wait`.
  bool closedByServer(std::chrono::milliseconds wait);

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Resident memory (VmRSS) of this process, in KiB.
long residentKiB();

}  // namespace fixture
