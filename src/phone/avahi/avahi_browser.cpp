#include "phone/avahi/avahi_browser.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

namespace kvd::avahi {
namespace {

// A service as the daemon reports it: one per interface and protocol it was seen on.
using ServiceKey = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

std::string full_name(const char* name, const char* type, const char* domain) {
  std::string full = std::string(name) + "." + type + "." + domain;
  if (full.empty() || full.back() != '.') full += '.';
  return full;
}

// "_apple-midi._udp.local." is the type "_apple-midi._udp" in the domain "local".
std::pair<std::string, std::string> split_type(std::string_view service_type) {
  std::string text(service_type);
  if (!text.empty() && text.back() == '.') text.pop_back();
  const auto udp = text.find("._udp.");
  const auto tcp = text.find("._tcp.");
  const auto at = udp != std::string::npos ? udp : tcp;
  if (at == std::string::npos) return {text, "local"};
  return {text.substr(0, at + 5), text.substr(at + 6)};
}

MdnsEvent unavailable(int error) {
  MdnsEvent event;
  event.kind = MdnsEvent::Kind::Unavailable;
  event.error = avahi_strerror(error);
  return event;
}

class AvahiBrowser final : public MdnsBrowser {
 public:
  explicit AvahiBrowser(std::stop_token stop) : stop_(std::move(stop)) {}
  AvahiBrowser(const AvahiBrowser&) = delete;
  AvahiBrowser& operator=(const AvahiBrowser&) = delete;
  ~AvahiBrowser() override {
    wake_.reset();  // from here on no other thread touches the poll
    drop_client();
    if (poll_ != nullptr) avahi_simple_poll_free(poll_);
  }

  // Success when the client exists (connected or waiting for the daemon).
  Result<void> connect() {
    poll_ = avahi_simple_poll_new();
    if (poll_ == nullptr) return Failure{avahi_strerror(AVAHI_ERR_NO_MEMORY)};
    if (stop_.stop_possible()) {
      wake_.emplace(stop_, [poll = poll_] { avahi_simple_poll_wakeup(poll); });
    }
    return new_client();
  }

  Result<void> browse(std::string_view service_type) override {
    type_ = split_type(service_type);
    // The daemon takes browsers only once it is running (not while it
    // registers its host name); without a daemon the browse starts when one
    // comes.
    while (state_ == AVAHI_CLIENT_S_REGISTERING || state_ == AVAHI_CLIENT_S_COLLISION) {
      if (avahi_simple_poll_iterate(poll_, -1) != 0) break;
    }
    switch (state_) {
      case AVAHI_CLIENT_S_RUNNING:
        if (browser_ == nullptr && !start_browsing(client_)) {
          return Failure{avahi_strerror(avahi_client_errno(client_))};
        }
        return {};
      case AVAHI_CLIENT_CONNECTING:
        events_.push_back(unavailable(AVAHI_ERR_NO_DAEMON));
        return {};
      default:
        return Failure{avahi_strerror(avahi_client_errno(client_))};
    }
  }

  std::optional<MdnsEvent> next_event(std::optional<std::chrono::milliseconds> wait) override {
    const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::hours(0));
    while (events_.empty() && !closed_) {
      int timeout_ms = -1;  // for ever
      if (wait) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      if (stop_.stop_requested() || avahi_simple_poll_iterate(poll_, timeout_ms) != 0) {
        closed_ = true;
      } else if (reconnect_) {
        // Done here, not in the client's own callback, which must not free it.
        reconnect_ = false;
        browser_failure_.reset();
        drop_client();
        if (!new_client().ok()) closed_ = true;
      } else if (browser_failure_) {
        // The browser failed on its own, with its client still there.
        events_.push_back(unavailable(*browser_failure_));
        closed_ = true;
      } else if (wait && events_.empty() && std::chrono::steady_clock::now() >= until) {
        return MdnsEvent{};  // the wait ran out
      }
    }
    if (events_.empty() || stop_.stop_requested()) return std::nullopt;
    MdnsEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  // A client that waits for the daemon when there is none; the error text
  // when even that cannot be made.
  Result<void> new_client() {
    int error = 0;
    client_ = avahi_client_new(avahi_simple_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, on_client, this,
                               &error);
    if (client_ == nullptr) return Failure{avahi_strerror(error)};
    state_ = avahi_client_get_state(client_);
    return {};
  }

  // The client, its browser and resolvers go; what they found is forgotten,
  // to be found anew by the next client.
  void drop_client() {
    for (auto& [key, resolvers] : resolvers_) free_all(resolvers);
    resolvers_.clear();
    local_.clear();
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    if (client_ != nullptr) avahi_client_free(client_);
    client_ = nullptr;
    state_ = AVAHI_CLIENT_CONNECTING;
  }

  bool start_browsing(AvahiClient* client) {
    browser_ =
        avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_->first.c_str(),
                                  type_->second.c_str(), AvahiLookupFlags(0), on_browse, this);
    return browser_ != nullptr;
  }

  // Also called from inside avahi_client_new, before client_ is set.
  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    auto& me = *static_cast<AvahiBrowser*>(self);
    me.state_ = state;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Back after the daemon was away: browse again. The first browse is
        // browse()'s.
        if (me.type_ && me.browser_ == nullptr) {
          if (me.start_browsing(client)) {
            me.events_.push_back({MdnsEvent::Kind::Available, "", {}, 0});
          } else {
            me.events_.push_back(unavailable(avahi_client_errno(client)));
          }
        }
        break;
      case AVAHI_CLIENT_CONNECTING:
        if (me.type_) me.events_.push_back(unavailable(AVAHI_ERR_NO_DAEMON));
        break;
      case AVAHI_CLIENT_FAILURE:
        // The daemon went away (AVAHI_ERR_DISCONNECTED): this client is done
        // for, and a new one waits for the daemon to come back.
        me.events_.push_back(unavailable(avahi_client_errno(client)));
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          me.reconnect_ = true;
        } else {
          me.closed_ = true;
        }
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        break;
    }
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags flags, void* self) {
    static_cast<AvahiBrowser*>(self)->browsed(interface, protocol, event, name, type, domain,
                                              flags);
  }

  void browsed(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags flags) {
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        events_.push_back({MdnsEvent::Kind::ServiceFound, full_name(name, type, domain), {}, 0});
        const ServiceKey key{interface, protocol, name, type, domain};
        // The daemon says whether it announces the service itself only here,
        // on the browser's first report of it.
        if ((flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0) {
          local_.insert(key);
        } else {
          local_.erase(key);
        }
        // One resolver per address family: the daemon would otherwise report
        // whichever address record came first, often the IPv6 one. Kept open,
        // each reports again whenever the service's records change.
        auto& resolvers = resolvers_[key];
        free_all(resolvers);
        for (const AvahiProtocol family : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6}) {
          if (auto* r = avahi_service_resolver_new(client_, interface, protocol, name, type, domain,
                                                   family, AvahiLookupFlags(0), on_resolve, this)) {
            resolvers.push_back(r);
          }
        }
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        events_.push_back({MdnsEvent::Kind::ServiceRemoved, full_name(name, type, domain), {}, 0});
        local_.erase({interface, protocol, name, type, domain});
        const auto it = resolvers_.find({interface, protocol, name, type, domain});
        if (it != resolvers_.end()) {
          free_all(it->second);
          resolvers_.erase(it);
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        // Judged once this round of the poll is over: the daemon going away
        // fails the client too, and that is recovered from.
        browser_failure_ = avahi_client_errno(client_);
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
      case AVAHI_BROWSER_ALL_FOR_NOW:
        events_.push_back({});
        break;
    }
  }

  static void on_resolve(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type,
                         const char* domain, const char*, const AvahiAddress* address,
                         std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags flags,
                         void* self) {
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr) return;  // a time-out: no event
    auto& me = *static_cast<AvahiBrowser*>(self);
    MdnsEvent resolved{MdnsEvent::Kind::ServiceResolved, full_name(name, type, domain), {}, port};
    // The browser's word on the service, or the resolver's on these records.
    resolved.local = (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0 ||
                     me.local_.count({interface, protocol, name, type, domain}) != 0;
    if (address->proto == AVAHI_PROTO_INET) {
      resolved.addresses.emplace_back(net::Ipv4Address{ntohl(address->data.ipv4.address)});
    } else if (address->proto == AVAHI_PROTO_INET6) {
      Ipv6Address v6;
      std::memcpy(v6.data(), address->data.ipv6.address, v6.size());
      resolved.addresses.emplace_back(v6);
    }
    me.events_.push_back(std::move(resolved));
  }

  static void free_all(std::vector<AvahiServiceResolver*>& resolvers) {
    for (auto* r : resolvers) avahi_service_resolver_free(r);
    resolvers.clear();
  }

  std::stop_token stop_;
  std::optional<std::stop_callback<std::function<void()>>> wake_;
  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
  std::optional<std::pair<std::string, std::string>> type_;  // set by browse()
  bool reconnect_ = false;
  std::optional<int> browser_failure_;  // the client's error when its browser failed
  bool closed_ = false;
  std::deque<MdnsEvent> events_;
  std::map<ServiceKey, std::vector<AvahiServiceResolver*>> resolvers_;
  std::set<ServiceKey> local_;  // the services the daemon announces itself
};

}  // namespace

MdnsBrowserResult create_browser() { return create_browser_until({}); }

MdnsBrowserResult create_browser_until(std::stop_token stop) {
  auto browser = std::make_unique<AvahiBrowser>(std::move(stop));
  if (auto connected = browser->connect(); !connected.ok()) return connected.failure();
  return std::unique_ptr<MdnsBrowser>(std::move(browser));
}

}  // namespace kvd::avahi
