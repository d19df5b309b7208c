// The distinct IPv4 and IPv6 addresses of a resolver's answer list, in
// order. glibc's addrinfo and Windows' ADDRINFOEXW carry the same members,
// so both resolvers read their answers here.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/name_resolver.h"

namespace platform::detail {

template <class Entry>
std::vector<IpAddress> addressesOf(const Entry* list) {
  std::vector<IpAddress> out;
  // (MinGW declares ADDRINFOEXW's ai_next with a differently spelled struct tag.)
  for (const Entry* ai = list; ai; ai = reinterpret_cast<const Entry*>(ai->ai_next)) {
    IpAddress ip;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
      ip.size = 4;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::memcpy(ip.bytes.data(), &sin6->sin6_addr, 16);
      ip.size = 16;
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

}  // namespace platform::detail
