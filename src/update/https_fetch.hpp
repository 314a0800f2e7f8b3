#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace kvd {

struct FetchLimits {
  std::size_t max_bytes;                      // larger bodies are refused, not truncated
  std::chrono::milliseconds connect_timeout;  // TCP and TLS set-up
  std::chrono::milliseconds total_timeout;    // the whole transfer, redirects included
};

// One GET over HTTPS. Only https URLs are fetched, redirects are followed only
// to https (at most 5), the peer's certificate and host name are checked, and
// any status but 2xx is a failure. trusted_ca_file empty: the system's
// certificate store; otherwise exactly that CA bundle and nothing else (tests
// use it for a CA of their own). Blocks the calling thread for at most
// limits.total_timeout.
Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                const std::string& trusted_ca_file = {});

}  // namespace kvd
