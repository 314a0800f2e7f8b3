#include "phone/iphone_discovery.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/detached_thread.hpp"
#include "phone/applemidi_session_worker.hpp"

namespace kvd {

void run_session(const SessionStart& start, AppleMidiOptions options) {
  options.report_unopened = !start.again;
  try {
    start.end->store(applemidi_session_worker(start.name, start.address, start.port, start.phone,
                                              start.active, std::move(options)));
  } catch (...) {
    // A session thread's body: its end is recorded however it ends, and the
    // thread's own edge reports what ended it.
    start.active->store(false);
    start.end->store(SessionEnd::Failed);
    throw;
  }
}

void start_session_thread(SessionStart start) {
  start_detached("AppleMIDI session", [start = std::move(start)] { run_session(start); });
}

std::string service_instance_name(std::string_view fullname) {
  std::string name(fullname);
  for (auto at = name.find(APPLE_MIDI_NAME_SUFFIX); at != std::string::npos;
       at = name.find(APPLE_MIDI_NAME_SUFFIX, at)) {
    name.erase(at, APPLE_MIDI_NAME_SUFFIX.size());
  }
  return name;
}

std::optional<net::Ipv4Address> choose_address(const std::vector<MdnsAddress>& addresses,
                                               const std::vector<net::Ipv4Address>& local) {
  for (const auto& address : addresses) {
    const auto* v4 = std::get_if<net::Ipv4Address>(&address);
    if (v4 == nullptr) continue;
    if (std::find(local.begin(), local.end(), *v4) != local.end()) continue;
    return *v4;
  }
  return std::nullopt;
}

namespace {

using std::chrono::milliseconds;

// What discovery keeps of one service name.
struct KnownPhone {
  net::Ipv4Address address = 0;  // as last resolved
  std::uint16_t port = 0;
  std::shared_ptr<std::atomic<bool>> active;  // of the session last started
  std::shared_ptr<std::atomic<SessionEnd>> end;
  bool again = false;               // that session was looking again for the phone
  bool judged = false;              // its end has been acted on
  bool withdrawn = false;           // the service left since it was last resolved
  std::optional<MonoTime> look_at;  // lost: invite it again then
  milliseconds wait{0};             // before the look after that one
  MonoTime looking_since{};         // lost then, or resolved then during a look
};

bool live(const KnownPhone& p) { return p.active->load(); }

// The next look at `at`, or at the give-up time should that come first.
void schedule_look(KnownPhone& p, MonoTime at, const LookAgainTimes& times) {
  p.look_at = std::min(at, p.looking_since + times.give_up_after);
}

// Acts on a session that has ended: a phone lost without a word, or still not
// answering while it is looked for, is invited again later; any other end
// (a goodbye, a refusal, a first invitation unanswered) waits for the browser.
// A look that failed inside is taken as unanswered: the phone was not heard.
// Whether the phone was just lost.
bool judge_end(KnownPhone& p, MonoTime now, const LookAgainTimes& times) {
  if (p.judged) return false;
  const SessionEnd end = p.end->load();
  if (end == SessionEnd::Running) return false;
  p.judged = true;
  p.look_at.reset();
  if (p.withdrawn) return false;
  if (p.again && (end == SessionEnd::Unanswered || end == SessionEnd::Failed)) {
    schedule_look(p, now + p.wait, times);
    p.wait = std::min(p.wait * 2, times.longest_wait);
    return false;
  }
  if (lost_without_goodbye(end)) {
    p.looking_since = now;
    schedule_look(p, now + times.first_wait, times);
    p.wait = std::min(times.first_wait * 2, times.longest_wait);
    return true;
  }
  return false;
}

// "10 minutes", "1 minute", "30 seconds", "1500 ms".
std::string duration_text(milliseconds d) {
  const auto unit = [&](long long n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
  };
  if (d.count() % 60000 == 0) return unit(d.count() / 60000, "minute");
  if (d.count() % 1000 == 0) return unit(d.count() / 1000, "second");
  return std::to_string(d.count()) + " ms";
}

// How long the browser may keep discovery waiting: until the next look is
// due, and no longer than a check while a session may end unseen.
std::optional<milliseconds> longest_wait(const std::map<std::string, KnownPhone>& phones,
                                         MonoTime now, const LookAgainTimes& times) {
  std::optional<milliseconds> wait;
  const auto at_most = [&](milliseconds w) { wait = wait ? std::min(*wait, w) : w; };
  for (const auto& [name, p] : phones) {
    if (!p.judged) at_most(times.check);
    if (p.look_at) {
      at_most(std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(*p.look_at - now)));
    }
  }
  return wait;
}

}  // namespace

void iphone_discovery_worker(std::shared_ptr<PhoneIntake> phone, IphoneDiscoveryOptions options) {
  auto created = options.create_browser();
  if (!created.ok()) {
    phone->log_line(std::string(MDNS_UNAVAILABLE) + created.failure().description);
    return;
  }
  const std::unique_ptr<MdnsBrowser> browser = std::move(created).value();
  if (const auto browsing = browser->browse(APPLE_MIDI_SERVICE_TYPE); !browsing.ok()) {
    phone->log_line("mDNS browse failed: " + browsing.failure().description);
    return;
  }
  const std::vector<net::Ipv4Address> local = local_address_list(options.local_sources);
  const bool allow_local = local_allowed(options.local_sources);
  const Clock& clock = *options.clock;
  const LookAgainTimes& times = options.look_again;
  // Every name resolved so far; entries are replaced, never removed.
  std::map<std::string, KnownPhone> phones;

  const auto start = [&](const std::string& name, KnownPhone& p, bool again) {
    p.active = std::make_shared<std::atomic<bool>>(true);
    p.end = std::make_shared<std::atomic<SessionEnd>>(SessionEnd::Running);
    p.again = again;
    p.judged = false;
    p.look_at.reset();
    options.start_session({name, p.address, p.port, phone, p.active, p.end, again});
  };

  bool available = true;  // the browser's daemon; one line each time that changes

  while (auto event = browser->next_event(longest_wait(phones, clock.now(), times))) {
    if (event->kind == MdnsEvent::Kind::Unavailable) {
      if (available) phone->log_line(std::string(MDNS_UNAVAILABLE) + event->error);
      available = false;
    } else if (event->kind == MdnsEvent::Kind::Available) {
      if (!available) phone->log_line(std::string(MDNS_AVAILABLE_AGAIN));
      available = true;
    } else if (event->kind == MdnsEvent::Kind::ServiceRemoved) {
      // A live session ends by its own rules; a lost phone is no longer
      // looked for once its service has gone.
      const auto known = phones.find(service_instance_name(event->fullname));
      if (known != phones.end()) {
        known->second.withdrawn = true;
        known->second.look_at.reset();
      }
    } else if (event->kind == MdnsEvent::Kind::ServiceResolved) {
      const std::string name = service_instance_name(event->fullname);
      // A service the browser knows to be this computer's own counts as one
      // at a local address, whatever address it gives.
      const auto address =
          event->local && !allow_local ? std::nullopt : choose_address(event->addresses, local);
      if (address) {
        const auto known = phones.find(name);
        const bool running = known != phones.end() && live(known->second);
        // Where the phone is now, for a later look, even while its session lives.
        KnownPhone& p = phones[name];
        p.address = *address;
        p.port = event->port;
        p.withdrawn = false;
        // Announced while a look is out: the phone is about, so the looks
        // after this one, if need be, have their full time again.
        if (running && p.again) p.looking_since = clock.now();
        if (!running) {
          phone->log_line("found '" + name + "' at " + net::ipv4_text(*address) + ":" +
                          std::to_string(event->port) + " - connecting...");
          start(name, p, false);
        }
      }
    }
    const MonoTime now = clock.now();
    for (auto& [name, p] : phones) {
      if (judge_end(p, now, times)) {
        phone->log_line("iPhone '" + name + "' lost - looking for it again at " +
                        net::ipv4_text(p.address) + ":" + std::to_string(p.port));
      }
      if (!p.look_at || now < *p.look_at) continue;
      if (now - p.looking_since < times.give_up_after) {
        start(name, p, true);
      } else {
        p.look_at.reset();
        phone->log_line("iPhone '" + name + "' not found for " +
                        duration_text(times.give_up_after) + " - no longer looking for it");
      }
    }
  }
}

}  // namespace kvd
