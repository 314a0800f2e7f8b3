#include "midi/linux/alsa_keyboard_watch.hpp"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "midi/linux/midi_system.hpp"

namespace kvd {
namespace {

constexpr const char* WATCH_CLIENT_NAME = "Korvanda keyboard watch";
// Events read at one look; the rest wait for the next one.
constexpr int MAX_EVENTS_PER_LOOK = 4096;

snd_seq_addr_t seq_addr(AlsaAddress a) {
  snd_seq_addr_t addr{};
  addr.client = static_cast<unsigned char>(a.client);
  addr.port = static_cast<unsigned char>(a.port);
  return addr;
}

// The one port of this process's client named reader_name that reads the
// keyboard; nullopt when none or more than one does.
std::optional<AlsaAddress> our_reader(snd_seq_t* seq, AlsaAddress keyboard,
                                      const char* reader_name) {
  const std::vector<AlsaAddress> readers = alsa_port_readers(seq, keyboard);
  snd_seq_client_info_t* client = nullptr;
  if (snd_seq_client_info_malloc(&client) < 0) return std::nullopt;
  std::optional<AlsaAddress> found;
  int count = 0;
  for (const AlsaAddress& reader : readers) {
    if (snd_seq_get_any_client_info(seq, reader.client, client) < 0) continue;
    if (std::strcmp(reader_name, snd_seq_client_info_get_name(client)) != 0) continue;
    if (!alsa_client_of_this_process(snd_seq_client_info_get_pid(client))) continue;
    found = reader;
    ++count;
  }
  snd_seq_client_info_free(client);
  return count == 1 ? found : std::nullopt;
}

}  // namespace

bool alsa_client_of_this_process(int pid) {
  if (pid <= 0 || pid == ::getpid()) return true;
  std::error_code ignored;
  return std::filesystem::exists("/proc/self/task/" + std::to_string(pid), ignored);
}

bool alsa_listen_to_announcements(snd_seq_t* seq, int& port) {
  if (port < 0) {
    // Written to by the announce port alone: no other client may subscribe.
    port = snd_seq_create_simple_port(seq, "announcements",
                                      SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                      SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return false;
  }
  return snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) >= 0;
}

AlsaAnnouncement alsa_announcement(const snd_seq_event_t& event) {
  AlsaAnnouncement a;
  a.type = event.type;
  switch (event.type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
      a.about = {event.data.addr.client, -1};
      break;
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
      a.about = {event.data.addr.client, event.data.addr.port};
      break;
    case SND_SEQ_EVENT_PORT_SUBSCRIBED:
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED:
      a.sender = {event.data.connect.sender.client, event.data.connect.sender.port};
      a.dest = {event.data.connect.dest.client, event.data.connect.dest.port};
      break;
    default:
      break;
  }
  return a;
}

std::vector<AlsaAddress> alsa_port_readers(snd_seq_t* seq, AlsaAddress port) {
  std::vector<AlsaAddress> found;
  snd_seq_query_subscribe_t* query = nullptr;
  if (snd_seq_query_subscribe_malloc(&query) < 0) return found;
  const snd_seq_addr_t root = seq_addr(port);
  snd_seq_query_subscribe_set_root(query, &root);
  snd_seq_query_subscribe_set_type(query, SND_SEQ_QUERY_SUBS_READ);
  snd_seq_query_subscribe_set_index(query, 0);
  while (snd_seq_query_port_subscribers(seq, query) >= 0) {
    const snd_seq_addr_t* a = snd_seq_query_subscribe_get_addr(query);
    found.push_back({a->client, a->port});
    snd_seq_query_subscribe_set_index(query, snd_seq_query_subscribe_get_index(query) + 1);
  }
  snd_seq_query_subscribe_free(query);
  return found;
}

std::unique_ptr<AlsaKeyboardWatch> AlsaKeyboardWatch::start(AlsaAddress keyboard,
                                                            const char* reader_name) {
  if (::access(SEQUENCER_DEVICE, F_OK) != 0) return nullptr;
  snd_seq_t* opened = nullptr;
  if (snd_seq_open(&opened, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return nullptr;
  // Closed on every way out until the watch owns it.
  const auto close = [](snd_seq_t* seq) { (void)snd_seq_close(seq); };
  std::unique_ptr<snd_seq_t, decltype(close)> seq(opened, close);
  (void)snd_seq_set_client_name(seq.get(), WATCH_CLIENT_NAME);  // unnamed is no failure
  int port = -1;
  if (!alsa_listen_to_announcements(seq.get(), port)) return nullptr;
  // Asked once the announcements are heard: a port gone in between shows
  // either as an exit or as the subscription missing at the first look.
  // Unknown (nullopt), the announcements of the keyboard's port still tell.
  const std::optional<AlsaAddress> reader = our_reader(seq.get(), keyboard, reader_name);
  auto watch =
      std::unique_ptr<AlsaKeyboardWatch>(new AlsaKeyboardWatch(seq.get(), {keyboard, reader}));
  (void)seq.release();
  return watch;
}

AlsaKeyboardWatch::AlsaKeyboardWatch(snd_seq_t* seq, AlsaSubscription watched)
    : seq_(seq), watched_(watched) {}

AlsaKeyboardWatch::~AlsaKeyboardWatch() { (void)snd_seq_close(seq_); }

bool AlsaKeyboardWatch::ended() noexcept {
  for (int i = 0; !ended_ && i < MAX_EVENTS_PER_LOOK; ++i) {
    snd_seq_event_t* event = nullptr;
    const int got = snd_seq_event_input(seq_, &event);
    // Overrun: announcements were lost, and with them perhaps the port's
    // exit; the subscription, asked for below, still tells.
    if (got == -ENOSPC) continue;
    if (got < 0 || event == nullptr) break;
    if (event->source.client != SND_SEQ_CLIENT_SYSTEM) continue;
    ended_ = ends_subscription(alsa_announcement(*event), watched_);
  }
  if (!ended_ && watched_.reader) ended_ = !still_subscribed();
  return ended_;
}

bool AlsaKeyboardWatch::still_subscribed() {
  snd_seq_port_subscribe_t* subscription = nullptr;
  if (snd_seq_port_subscribe_malloc(&subscription) < 0) return true;  // asked again next time
  const snd_seq_addr_t sender = seq_addr(watched_.keyboard);
  const snd_seq_addr_t dest = seq_addr(*watched_.reader);
  snd_seq_port_subscribe_set_sender(subscription, &sender);
  snd_seq_port_subscribe_set_dest(subscription, &dest);
  const int asked = snd_seq_get_port_subscription(seq_, subscription);
  snd_seq_port_subscribe_free(subscription);
  // No such subscription (ENOENT) or no such port any more (EINVAL); any
  // other refusal is asked again at the next look.
  return asked != -ENOENT && asked != -EINVAL;
}

}  // namespace kvd
