#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings_file.hpp"
#include "base/detached_thread.hpp"
#include "base/result.hpp"
#include "engine/event_emitter.hpp"
#include "engine/maqam_book.hpp"
#include "engine/status.hpp"
#include "shell/page_server.hpp"

namespace kvd {

class Engine;
class EngineRegistry;

// This computer's IPv4 addresses but loopback's, in the system's order.
std::vector<std::string> phone_page_addresses();

inline constexpr std::uint16_t PHONE_PAGE_PORT = 9210;
inline constexpr std::size_t MAX_PHONES = 8;
inline constexpr std::size_t PHONE_CALLS_PER_SECOND = 20;

// What a phone shows: {"flats":[4,11],"transpose":0,"maqam":"rast" or null,
// "maqams":[the built-ins, then the player's own],"cents":[12 numbers, C
// first: how each pitch class sounds now],"keyboard":bool,"daw":bool}.
nlohmann::ordered_json phone_state(const Status& status, const TuningNow& tuning,
                                   const std::vector<ListedMaqam>& maqams);

struct PhonePageOptions {
  std::uint16_t port = PHONE_PAGE_PORT;  // or the next free one (up to 20 more)
  // The addresses listened on, asked at each start (this computer's own
  // IPv4 addresses but loopback).
  std::function<std::vector<std::string>()> addresses;
  // Keeps the choice and the key from one run to the next.
  std::function<void(const PhonePageSettings&)> save;
  std::function<Result<std::string>()> make_key;  // null: make_page_token
  std::string page_html;
  // How often the addresses are asked again while the page is on (a laptop
  // that joins another network gets another address); zero: never.
  std::chrono::milliseconds address_interval{std::chrono::seconds(5)};
};

// The phone page: a second server beside the window's, on the local network,
// that serves any phone browser one page to steer the quarter-flats, the
// maqam and the transpose. Off, nothing listens. Only the current key opens
// it; at most MAX_PHONES at once, each with PHONE_CALLS_PER_SECOND calls.
//
// As the engine's emitter it stands in front of the window's: every event
// goes on to the window unchanged, and a "status" or "settings" event also
// reaches the phones as their "state" event.
class PhonePage final : public EventEmitter {
 public:
  PhonePage(std::shared_ptr<EventEmitter> window, const EngineRegistry& registry,
            PhonePageOptions options);
  ~PhonePage() override;
  PhonePage(const PhonePage&) = delete;
  PhonePage& operator=(const PhonePage&) = delete;

  // Takes the kept settings and listens when they say so; call once.
  void start(PhonePageSettings settings);
  void stop();
  // Asks the addresses again; when they changed while the page is on, the
  // listener starts over on the new ones (the phones reconnect to the new
  // address themselves once they have it). True when it started over.
  bool recheck_addresses();

  bool emit(std::string_view event, std::string_view payload_json) override;
  bool flush(std::chrono::milliseconds limit) override;

  // The window's commands: on or off (kept), a new key (kept; the phones of
  // the old one are disconnected), and the record
  // {"on":bool,"urls":["http://<address>:<port>/phone/<key>",...],"phones":n,
  //  "qr":[each URL's QR code as its rows of '0'/'1' (make_qr_code), in the
  //  order of "urls"]},
  // also sent as the "phone_page" event after every change.
  void set_on(bool on);
  bool new_key();
  nlohmann::ordered_json record();
  std::uint16_t port();

  // What the phones show now (phone_state).
  nlohmann::ordered_json state(Engine& engine);

  // One command from a phone, on the listener's thread.
  CommandReply run_phone_command(std::string_view name, const nlohmann::json& args);

 private:
  // Stops the listener, then starts one when the settings say on (making
  // the first key); the lock is never held across a stop, whose connections
  // may call back.
  void restart_listener();
  std::shared_ptr<PageServer> start_server(const std::string& key,
                                           const std::vector<std::string>& addresses);
  void publish_record();
  void send_state();
  void log(const std::string& line);

  const std::shared_ptr<EventEmitter> window_;
  const EngineRegistry& registry_;
  const PhonePageOptions options_;

  std::mutex restart_mutex_;  // held across a listener's stop and start
  std::mutex mutex_;          // guards what follows
  PhonePageSettings settings_;
  std::shared_ptr<PageServer> server_;
  std::vector<std::string> addresses_;  // the server's

  StoppableThread address_watch_;  // last: stopped before the rest goes
};

}  // namespace kvd
