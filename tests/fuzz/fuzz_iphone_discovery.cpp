// libFuzzer target: what the mDNS browser hands iPhone discovery -- events of
// any kind with any names, IPv4 and IPv6 addresses, ports and the browser's
// "this computer's own" flag -- with this computer's own addresses, its name
// and KVD_ALLOW_LOCAL drawn from the input too, and sessions ending between
// events. Discovery runs on a browser fake, with sessions recorded instead
// of started. Checked: a session starts only for a resolved service, at the
// first of its IPv4 addresses that is not this computer's, on its port, never
// at a local address or for a service of this computer unless local services
// are allowed, and never while the name's last session is still live.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "phone/iphone_discovery.hpp"
#include "phone_intake_functions.hpp"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using kvd::net::Ipv4Address;

constexpr Ipv4Address LOOPBACK = 0x7F000001;

// Addresses from a small pool, so that the events' addresses meet this
// computer's own often.
Ipv4Address pick_address(FuzzedDataProvider& in) {
  static constexpr Ipv4Address POOL[] = {LOOPBACK,   0x7F000101, 0xC0A80114, 0xC0A80115,
                                         0x0A000001, 0x00000000, 0xFFFFFFFF};
  if (in.ConsumeBool()) return in.PickValueInArray(POOL);
  return in.ConsumeIntegral<Ipv4Address>();
}

std::vector<Ipv4Address> pick_addresses(FuzzedDataProvider& in) {
  std::vector<Ipv4Address> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& a : out) a = pick_address(in);
  return out;
}

// The names, so that the same service comes back, a few of them written
// with the suffix more than once or not at all.
std::string pick_fullname(FuzzedDataProvider& in) {
  static constexpr const char* NAMES[] = {
      "Studio iPhone._apple-midi._udp.local.",
      "iPad._apple-midi._udp.local.",
      "Studio iPhone",
      "x._apple-midi._udp.local._apple-midi._udp.local.",
      "._apple-midi._udp.local.",
  };
  if (in.ConsumeBool()) return in.PickValueInArray(NAMES);
  return in.ConsumeRandomLengthString(64);
}

struct Started {
  kvd::SessionStart start;
  std::size_t event;  // which event started it
};

struct Run {
  std::vector<kvd::MdnsEvent> events;  // as handed to discovery, in order
  std::vector<bool> name_live;         // per event: its name's last session still live
  std::vector<Started> started;
  std::vector<std::string> log;
};

class FuzzedBrowser final : public kvd::MdnsBrowser {
 public:
  FuzzedBrowser(FuzzedDataProvider& in, Run& run, bool browse_fails)
      : in_(in), run_(run), browse_fails_(browse_fails) {}

  kvd::Result<void> browse(std::string_view type) override {
    check(type == kvd::APPLE_MIDI_SERVICE_TYPE);
    if (browse_fails_) return kvd::Failure{"daemon gone"};
    return {};
  }

  std::optional<kvd::MdnsEvent> next_event(std::optional<std::chrono::milliseconds>) override {
    if (in_.remaining_bytes() == 0) return std::nullopt;
    // A session started earlier may have ended meanwhile.
    if (!run_.started.empty() && in_.ConsumeBool()) {
      const auto which = in_.ConsumeIntegralInRange<std::size_t>(0, run_.started.size() - 1);
      run_.started[which].start.active->store(false);
    }
    kvd::MdnsEvent e;
    e.kind = in_.PickValueInArray(
        {kvd::MdnsEvent::Kind::ServiceFound, kvd::MdnsEvent::Kind::ServiceRemoved,
         kvd::MdnsEvent::Kind::ServiceResolved, kvd::MdnsEvent::Kind::ServiceResolved,
         kvd::MdnsEvent::Kind::Other});
    e.fullname = pick_fullname(in_);
    const auto count = in_.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < count; ++i) {
      if (in_.ConsumeBool()) {
        e.addresses.emplace_back(pick_address(in_));
      } else {
        kvd::Ipv6Address v6{};
        for (auto& b : v6) b = in_.ConsumeIntegral<std::uint8_t>();
        e.addresses.emplace_back(v6);
      }
    }
    e.port = in_.ConsumeIntegral<std::uint16_t>();
    e.local = in_.ConsumeBool();
    const std::string name = kvd::service_instance_name(e.fullname);
    run_.name_live.push_back(std::any_of(run_.started.begin(), run_.started.end(), [&](auto& s) {
      return s.start.name == name && s.start.active->load();
    }));
    run_.events.push_back(e);
    return e;
  }

 private:
  FuzzedDataProvider& in_;
  Run& run_;
  bool browse_fails_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // KVD_ALLOW_LOCAL: unset, or set to text whose UTF-8 validity is known here.
  static constexpr const char* ALLOW[] = {nullptr, "", "1", "\xff", "\xc3", "\xc3\xa9"};
  const char* allow_text = in.PickValueInArray(ALLOW);
  const bool allow_local = allow_text != nullptr && std::string_view(allow_text) != "\xff" &&
                           std::string_view(allow_text) != "\xc3";
  const std::vector<Ipv4Address> interfaces = pick_addresses(in);
  const std::vector<Ipv4Address> resolved = pick_addresses(in);
  const int fails = in.ConsumeIntegralInRange<int>(0, 15);  // 0: create fails, 1: browse fails

  kvd::LocalAddressSources sources;
  sources.environment = [allow_text](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "KVD_ALLOW_LOCAL" && allow_text != nullptr) return allow_text;
    return std::nullopt;
  };
  sources.interface_addresses = [&] { return interfaces; };
  sources.host_name = [] { return std::optional<std::string>("studio"); };
  sources.resolve = [&](const std::string&) { return resolved; };
  const auto is_own = [&](Ipv4Address a) {
    return a == LOOPBACK ||
           std::find(interfaces.begin(), interfaces.end(), a) != interfaces.end() ||
           std::find(resolved.begin(), resolved.end(), a) != resolved.end();
  };

  Run run;
  auto intake = std::make_shared<kvd::testing::PhoneIntakeFunctions>();
  intake->log = [&](std::string line) { run.log.push_back(std::move(line)); };
  kvd::IphoneDiscoveryOptions options;
  options.create_browser = [&]() -> kvd::MdnsBrowserResult {
    if (fails == 0) return kvd::Failure{"no daemon"};
    return std::unique_ptr<kvd::MdnsBrowser>(std::make_unique<FuzzedBrowser>(in, run, fails == 1));
  };
  options.local_sources = sources;
  options.start_session = [&](kvd::SessionStart start) {
    check(!run.events.empty());
    run.started.push_back({std::move(start), run.events.size() - 1});
  };

  kvd::iphone_discovery_worker(intake, options);

  if (fails <= 1) {
    check(run.started.empty() && run.log.size() == 1);
    check(run.log[0] ==
          (fails == 0 ? "mDNS unavailable: no daemon" : "mDNS browse failed: daemon gone"));
    return 0;
  }
  check(run.log.size() == run.started.size());
  for (std::size_t i = 0; i < run.started.size(); ++i) {
    const auto& [start, index] = run.started[i];
    const kvd::MdnsEvent& e = run.events[index];
    check(e.kind == kvd::MdnsEvent::Kind::ServiceResolved);
    check(start.name == kvd::service_instance_name(e.fullname));
    check(start.port == e.port);
    check(start.active != nullptr);
    check(allow_local || (!e.local && !is_own(start.address)));
    // The first IPv4 address of the event that is not this computer's.
    std::optional<Ipv4Address> first;
    for (const auto& a : e.addresses) {
      const auto* v4 = std::get_if<Ipv4Address>(&a);
      if (v4 != nullptr && (allow_local || !is_own(*v4))) {
        first = *v4;
        break;
      }
    }
    check(first == start.address);
    check(run.log[i] == "found '" + start.name + "' at " + kvd::net::ipv4_text(start.address) +
                            ":" + std::to_string(start.port) + " - connecting...");
  }
  // A resolved event starts a session unless its name's session is live, it
  // is this computer's, or it has no usable address; and only then.
  std::size_t next = 0;
  for (std::size_t index = 0; index < run.events.size(); ++index) {
    const auto& e = run.events[index];
    const bool starts = next < run.started.size() && run.started[next].event == index;
    if (starts) ++next;
    if (e.kind != kvd::MdnsEvent::Kind::ServiceResolved) continue;
    const bool has_address =
        std::any_of(e.addresses.begin(), e.addresses.end(), [&](const kvd::MdnsAddress& a) {
          const auto* v4 = std::get_if<Ipv4Address>(&a);
          return v4 != nullptr && (allow_local || !is_own(*v4));
        });
    const bool refused = run.name_live[index] || (e.local && !allow_local) || !has_address;
    check(starts == !refused);
  }
  check(next == run.started.size());
  return 0;
}
