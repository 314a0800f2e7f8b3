/*
 * Runs the phones' server and links it to the Engine in both directions. Engine events enter
 * through emit(), go to the window, and for some names also push a fresh state to the phones. A
 * phone's call takes the other way: the server hands it to run_phone_command, which looks it up in
 * a fixed table and calls the Engine. Whatever changes the key, the addresses or the on switch
 * goes through restart_listener, because a running server keeps the values it was started with.
 * The mutex guards only short reads and writes of the shared fields; servers are started and
 * stopped outside it.
 */
#include "app/phone_page.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/commands.hpp"
#include "app/engine_registry.hpp"
#include "base/worker_pause.hpp"
#include "engine/engine.hpp"
#include "engine/maqam_presets.hpp"
#include "phone/local_addresses.hpp"
#include "shell/page_routes.hpp"
#include "shell/qr_code.hpp"

namespace kvd {
namespace {

// The phone page's own script and styles are in the page; it loads nothing
// else and talks only to its own listener.
constexpr const char* PHONE_PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A call, a frame or a request of the page is small; anything larger is not one.
constexpr std::size_t PHONE_FRAME_BYTES = 1024;
// Counted from the configured port: with the default 9210 the last one tried is 9230.
constexpr std::uint16_t NEXT_PORTS = 20;

CommandReply ok(nlohmann::ordered_json result) { return CommandReply{true, std::move(result), {}}; }

// One row of the table of phone commands. The Engine reference is good only for the length of the
// call, so `run` must not keep it.
struct PhoneCommand {
  std::string_view name;
  CommandReply (*run)(PhonePage& page, Engine& engine, std::string_view name,
                      const nlohmann::json& args);
};

}  // namespace

nlohmann::ordered_json phone_state(const Status& status, const TuningNow& tuning,
                                   const std::vector<ListedMaqam>& maqams) {
  nlohmann::ordered_json flats = nlohmann::ordered_json::array();
  status.flats.for_each([&](std::uint8_t pc) { flats.push_back(pc); });
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const ListedMaqam& listed : maqams) names.push_back(listed.maqam.name);
  // The tuning event's own numbers: tenths of a cent, no -0.
  const nlohmann::ordered_json tuning_record = nlohmann::ordered_json::parse(tuning_json(tuning));
  nlohmann::ordered_json j;
  j["flats"] = std::move(flats);
  j["transpose"] = status.transpose;
  j["maqam"] = tuning.maqam ? nlohmann::ordered_json(*tuning.maqam) : nullptr;
  j["maqams"] = std::move(names);
  j["cents"] = tuning_record.at("cents");
  j["keyboard"] = status.keyboard.has_value();
  j["daw"] = status.output.has_value();
  return j;
}

namespace {

// What a phone may do: nothing else of the window is reachable from one.
constexpr std::array<PhoneCommand, 5> PHONE_COMMANDS{{
    {"get_state", [](PhonePage& page, Engine& engine, std::string_view,
                     const nlohmann::json&) { return ok(page.state(engine)); }},
    {"toggle_flat",
     [](PhonePage&, Engine& engine, std::string_view name, const nlohmann::json& args) {
       const std::optional<long long> pc = integer_argument(args, "pc");
       // The range is checked on the long long, before the cast: 4294967300 is refused here, while
       // narrowed to 32 bits first it would pass as 4.
       if (!pc || *pc < 0 || *pc > 11) return argument_error(name, "pc", "an integer from 0 to 11");
       return ok(engine.toggle_flat(static_cast<int>(*pc)));
     }},
    {"set_maqam",
     [](PhonePage&, Engine& engine, std::string_view name, const nlohmann::json& args) {
       const std::string* maqam = string_argument(args, "name");
       if (!maqam) return argument_error(name, "name", "a string");
       return ok(engine.set_maqam(*maqam));
     }},
    {"nudge_transpose",
     [](PhonePage&, Engine& engine, std::string_view name, const nlohmann::json& args) {
       const std::optional<int> delta = int8_argument(args, "delta");
       if (!delta) return argument_error(name, "delta", "an integer from -128 to 127");
       engine.nudge_transpose(*delta);
       return ok(nullptr);
     }},
    {"reset_transpose",
     [](PhonePage&, Engine& engine, std::string_view, const nlohmann::json&) {
       engine.reset_transpose();
       return ok(nullptr);
     }},
}};

}  // namespace

std::vector<std::string> phone_page_addresses() {
  std::vector<std::string> addresses;
  for (const net::Ipv4Address& address : system_address_sources().interface_addresses()) {
    const std::string text = net::ipv4_text(address);
    // Duplicates are dropped and the first place is kept: A, B, A gives A, B. The order must stay
    // stable, because recheck_addresses compares whole lists.
    if (!text.starts_with("127.") &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(text);
    }
  }
  return addresses;
}

PhonePage::PhonePage(std::shared_ptr<EventEmitter> window, const EngineRegistry& registry,
                     PhonePageOptions options)
    : window_(std::move(window)), registry_(registry), options_(std::move(options)) {}

PhonePage::~PhonePage() {
  // The address watch goes before the listener. The other way round, a recheck could start a new
  // listener after stop() had taken the old one.
  address_watch_.request_stop();
  address_watch_ = StoppableThread();
  stop();
}

void PhonePage::start(PhonePageSettings settings) {
  {
    std::lock_guard lock(mutex_);
    settings_ = std::move(settings);
  }
  restart_listener();
  publish_record();
  if (options_.address_interval.count() > 0 && options_.addresses) {
    address_watch_ = StoppableThread("phone page addresses", [this](std::stop_token stop) {
      // The pause comes before the first check because restart_listener has only just asked for
      // the addresses.
      const Pause pause = stoppable_pause(stop);
      while (pause(options_.address_interval)) recheck_addresses();
    });
  }
}

bool PhonePage::recheck_addresses() {
  std::vector<std::string> now =
      options_.addresses ? options_.addresses() : std::vector<std::string>{};
  {
    std::lock_guard lock(mutex_);
    // addresses_ is empty whenever no listener runs, so this also retries a failed start: with the
    // page on and an address available, the lists differ and the listener is tried again at the
    // next interval. With no address at all, both are empty and nothing happens.
    if (!settings_.on || now == addresses_) return false;
  }
  restart_listener();
  publish_record();
  return true;
}

void PhonePage::stop() {
  std::shared_ptr<PageServer> old;
  {
    std::lock_guard lock(mutex_);
    // Moving the pointer out leaves server_ null, so a second stop() finds nothing to do. The
    // server itself is stopped after the lock is released: its on_page callback ends in record(),
    // which takes this same mutex and would deadlock.
    old = std::move(server_);
    addresses_.clear();
  }
  if (old) old->stop();
}

bool PhonePage::emit(std::string_view event, std::string_view payload_json) {
  // The window's answer alone is returned; whether a phone got its state does not count.
  const bool taken = window_ ? window_->emit(event, payload_json) : false;
  // Everything a phone shows: the flags and the connections, the tuning,
  // the maqams' names.
  if (event == "status" || event == "tuning" || event == "maqams") send_state();
  return taken;
}

bool PhonePage::flush(std::chrono::milliseconds limit) {
  return window_ ? window_->flush(limit) : true;
}

void PhonePage::set_on(bool on) {
  std::optional<PhonePageSettings> changed;
  {
    std::lock_guard lock(mutex_);
    if (settings_.on != on) {
      settings_.on = on;
      changed = settings_;
    }
  }
  // Setting the value it already has leaves the listener and its phones alone, but the window
  // still gets a record in answer.
  if (!changed) return publish_record();
  restart_listener();
  if (options_.save) options_.save(*changed);
  if (!on) log("phone page: off");
  publish_record();
}

bool PhonePage::new_key() {
  const auto make = options_.make_key ? options_.make_key : make_page_token;
  Result<std::string> key = make();
  // A failure returns before anything is touched: the old key stays valid and its phones stay
  // connected.
  if (!key.ok()) {
    log("phone page: " + key.failure().description);
    return false;
  }
  PhonePageSettings changed;
  {
    std::lock_guard lock(mutex_);
    settings_.key = std::move(key).value();
    changed = settings_;
  }
  if (options_.save) options_.save(changed);
  // The listener starts over with the new key: the phones of the old one go.
  restart_listener();
  log("phone page: new key - the phones of the old one are disconnected");
  publish_record();
  return true;
}

// Copies what it needs under the lock and builds the JSON from the copies. "on" is the player's
// choice, not proof of a listener: when the start failed it is true with no URLs and no phones.
nlohmann::ordered_json PhonePage::record() {
  std::vector<std::string> urls;
  bool on = false;
  std::size_t phones = 0;
  {
    std::lock_guard lock(mutex_);
    if (server_) {
      for (const std::string& address : addresses_) {
        urls.push_back("http://" + address + ":" + std::to_string(server_->port()) + "/phone/" +
                       settings_.key);
      }
    }
    on = settings_.on;
    phones = server_ ? server_->pages() : 0;
  }
  // The codes are made outside the lock. A URL is far shorter than the
  // largest code, so none fails but for want of memory; such an entry stays
  // empty and the window shows that address as text only.
  nlohmann::ordered_json codes = nlohmann::ordered_json::array();
  // Each URL adds exactly one entry, even a failed one, so the two lists can be matched by
  // position.
  for (const std::string& url : urls) {
    Result<QrRows> code = make_qr_code(url);
    codes.push_back(code.ok() ? nlohmann::ordered_json(std::move(code).value())
                              : nlohmann::ordered_json::array());
  }
  nlohmann::ordered_json j;
  j["on"] = on;
  j["urls"] = urls;
  j["phones"] = phones;
  j["qr"] = std::move(codes);
  return j;
}

// The port really in use, which may be a later one than the configured port; 0 while nothing
// listens.
std::uint16_t PhonePage::port() {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port() : 0;
}

nlohmann::ordered_json PhonePage::state(Engine& engine) {
  return phone_state(engine.get_status(), engine.get_tuning(), engine.get_maqams());
}

CommandReply PhonePage::run_phone_command(std::string_view name, const nlohmann::json& args) {
  const auto command = std::find_if(PHONE_COMMANDS.begin(), PHONE_COMMANDS.end(),
                                    [&](const PhoneCommand& c) { return c.name == name; });
  // The name is checked before the Engine, so an unknown command is reported as such even during
  // start-up.
  if (command == PHONE_COMMANDS.end()) {
    return CommandReply{false, nullptr, "unknown command `" + std::string(name) + "`"};
  }
  const std::shared_ptr<Engine> engine = registry_.get();
  if (!engine) return CommandReply{false, nullptr, "not ready yet"};
  return command->run(*this, *engine, name, args);
}

// Takes restart_mutex_ first and mutex_ only in short stretches inside it, so a caller must not
// hold mutex_. The old listener goes before the new one starts, since both ask for the same port.
// Every early return leaves the page without a listener. Callers publish the record afterwards,
// when server_ and addresses_ are settled.
void PhonePage::restart_listener() {
  // One start-over at a time (a window command and the address watch may
  // meet): otherwise a listener could be replaced without being stopped.
  const std::lock_guard one_at_a_time(restart_mutex_);
  stop();
  PhonePageSettings settings;
  {
    std::lock_guard lock(mutex_);
    settings = settings_;
  }
  if (!settings.on) return;
  if (settings.key.empty()) {
    // The first time on: a key of its own, kept.
    const auto make = options_.make_key ? options_.make_key : make_page_token;
    Result<std::string> key = make();
    if (!key.ok()) return log("phone page: " + key.failure().description);
    {
      std::lock_guard lock(mutex_);
      settings_.key = key.value();
      settings = settings_;
    }
    if (options_.save) options_.save(settings);
  }
  std::vector<std::string> addresses =
      options_.addresses ? options_.addresses() : std::vector<std::string>{};
  if (addresses.empty()) {
    return log("phone page: no local network address to listen on");
  }
  std::shared_ptr<PageServer> server = start_server(settings.key, addresses);
  if (!server) return;
  std::string line = "phone page: on at";
  for (const std::string& address : addresses) {
    line += " " + address + ":" + std::to_string(server->port());
  }
  {
    std::lock_guard lock(mutex_);
    server_ = std::move(server);
    addresses_ = std::move(addresses);
  }
  log(line);
}

std::shared_ptr<PageServer> PhonePage::start_server(const std::string& key,
                                                    const std::vector<std::string>& addresses) {
  PageServerOptions options;
  options.port = options_.port;
  options.addresses = addresses;
  options.next_ports = NEXT_PORTS;
  // The request check holds its own copies of the key and addresses. A change to either therefore
  // takes effect only with a new server.
  options.classify = [addresses, key](const PageRequest& request, std::uint16_t port) {
    return classify_phone_request(request, port, addresses, key);
  };
  options.inject_script = false;
  options.content_security_policy = PHONE_PAGE_POLICY;
  options.max_pages = MAX_PHONES;
  options.max_frame_bytes = PHONE_FRAME_BYTES;
  options.max_calls_per_second = PHONE_CALLS_PER_SECOND;
  options.replayed_log_lines = 0;
  // With 8 phones this allows 24 connections: two for each phone and eight to spare.
  options.max_connections = 2 * MAX_PHONES + 8;
  // The callbacks hold a bare `this`, so the server has to be stopped before the page is
  // destroyed; the destructor sees to that.
  options.on_page = [this](const std::string& address, bool connected) {
    log("phone page: " + address + (connected ? " connected" : " left"));
    publish_record();
  };
  options.on_calls_dropped = [this](const std::string& address) {
    log("phone page: " + address + " sends more than " + std::to_string(PHONE_CALLS_PER_SECOND) +
        " commands a second - the others are dropped");
  };
  auto started = PageServer::start(
      PageAssets{options_.page_html, {}},
      [this](std::string_view name, const nlohmann::json& args) {
        return run_phone_command(name, args);
      },
      std::move(options));
  if (!started.ok()) {
    log("phone page: cannot listen (" + started.failure().description + ")");
    return nullptr;
  }
  return std::move(started).value();
}

void PhonePage::publish_record() {
  // record() locks mutex_, so this must be called without it.
  if (window_) (void)window_->emit("phone_page", record().dump());
}

void PhonePage::send_state() {
  const std::shared_ptr<Engine> engine = registry_.get();
  std::shared_ptr<PageServer> server;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the server alive through the emit below, even if another thread replaces it
    // meanwhile, and the lock is not held while sending.
    server = server_;
  }
  if (!engine || !server) return;
  (void)server->emit("state", state(*engine).dump());
}

void PhonePage::log(const std::string& line) {
  // Lines logged before the Engine is registered are dropped, as there is no sink yet.
  if (const std::shared_ptr<LogSink> sink = registry_.log()) sink->log_line(line);
}

}  // namespace kvd
