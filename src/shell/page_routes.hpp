#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kvd {

enum class PageRoute {
  Index,      // the page, with the page script injected
  Icon,       // the logo; no secret, served without the token
  Socket,     // the WebSocket upgrade
  Forbidden,  // wrong host, token or origin: 403
  NotFound,   // 404
  BadMethod,  // anything but GET: 405
};

// Counts one page's calls in windows of a second, each starting with the
// first call after the previous one ended.
class CallRate {
 public:
  explicit CallRate(std::size_t per_second) : per_second_(per_second) {}
  // Whether a call made at `now` is within the limit (and counts it if so).
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::size_t per_second_;
  std::size_t in_window_ = 0;
  std::chrono::steady_clock::time_point window_start_{};
};

// What the page server was asked for. Every field is the peer's own text.
struct PageRequest {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  std::string_view host;    // Host header
  std::optional<std::string_view> origin;
  bool websocket_upgrade = false;
};

// Decides a request on the loopback page server at port with the secret token.
// The Host must name the server exactly (so a foreign web site reached through
// DNS rebinding is refused), every path but /icon.png needs the token, and a
// WebSocket upgrade needs the page's own origin.
PageRoute classify_page_request(const PageRequest& request, std::uint16_t port,
                                std::string_view token);

// Decides a request on the phone page's listener at port on addresses: only
// GET /phone/<key> (the page) and a WebSocket upgrade to /phone/<key>/ws from
// that page's own origin, with Host one of the listener's address:port. All
// else is NotFound, which says nothing of why.
PageRoute classify_phone_request(const PageRequest& request, std::uint16_t port,
                                 const std::vector<std::string>& addresses, std::string_view key);

// The value of one query parameter of target, undecoded; nullopt when absent.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name);

// Compares without an early exit, so the time taken tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b);

// 32 lower-case hex characters from the system's cryptographic generator, or
// why it gave none.
Result<std::string> make_page_token();

// The page with the page script placed before any of its own scripts run.
std::string inject_page_script(std::string_view page_html);

}  // namespace kvd
