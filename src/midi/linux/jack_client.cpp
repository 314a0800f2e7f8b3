#include "midi/linux/jack_client.hpp"

#include "midi/linux/midi_system.hpp"

namespace kvd {

std::mutex& JackClient::session_lock() {
  static std::mutex lock;
  return lock;
}

std::unique_ptr<JackClient> JackClient::open(const char* name, std::function<void()> on_gone,
                                             bool exact_name) {
  silence_jack();
  std::lock_guard lock(session_lock());
  const auto options =
      static_cast<jack_options_t>(JackNoStartServer | (exact_name ? JackUseExactName : 0));
  jack_client_t* client = jack_client_open(name, options, nullptr);
  if (!client) return nullptr;
  std::unique_ptr<JackClient> out(new JackClient(client, std::move(on_gone)));
  jack_on_shutdown(client, &JackClient::shutdown, out.get());
  return out;
}

void JackClient::release_dead() {
  // Finds no server, or one started since, whose client is closed at once.
  (void)open("Korvanda probe");
}

JackClient::JackClient(jack_client_t* client, std::function<void()> on_gone)
    : client_(client), on_gone_(std::move(on_gone)) {}

JackClient::~JackClient() {
  std::lock_guard lock(session_lock());
  if (!gone()) jack_client_close(client_);
}

void JackClient::shutdown(void* arg) {
  auto& self = *static_cast<JackClient*>(arg);
  if (self.told_.exchange(true)) return;
  if (self.on_gone_) self.on_gone_();
  // Only now may the owner drop the client without closing it: the callback
  // above no longer touches anything the owner frees.
  self.gone_.store(true, std::memory_order_release);
}

}  // namespace kvd
