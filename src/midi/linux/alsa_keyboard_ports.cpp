#include "midi/linux/alsa_keyboard_ports.hpp"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include "midi/linux/alsa_keyboard_watch.hpp"
#include "midi/linux/alsa_port_rules.hpp"
#include "midi/linux/midi_system.hpp"

namespace kvd {
namespace {

constexpr const char* CLIENT_NAME = "Korvanda in";
constexpr const char* LISTING_CLIENT_NAME = "Korvanda ports";

template <class T, void (*Free)(T*)>
struct AlsaFree {
  void operator()(T* info) const { Free(info); }
};
using ClientInfo = std::unique_ptr<snd_seq_client_info_t,
                                   AlsaFree<snd_seq_client_info_t, &snd_seq_client_info_free>>;
using PortInfo =
    std::unique_ptr<snd_seq_port_info_t, AlsaFree<snd_seq_port_info_t, &snd_seq_port_info_free>>;

Result<ClientInfo> new_client_info() {
  snd_seq_client_info_t* info = nullptr;
  if (snd_seq_client_info_malloc(&info) < 0) return Failure{"out of memory"};
  return ClientInfo(info);
}

Result<PortInfo> new_port_info() {
  snd_seq_port_info_t* info = nullptr;
  if (snd_seq_port_info_malloc(&info) < 0) return Failure{"out of memory"};
  return PortInfo(info);
}

// A client of ours for queries only: it has no port and takes no events.
snd_seq_t* open_listing_client() {
  // No sequencer device: alsa-lib would print its failure to open it.
  if (::access(SEQUENCER_DEVICE, F_OK) != 0) return nullptr;
  snd_seq_t* seq = nullptr;
  if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) < 0) return nullptr;
  (void)snd_seq_set_client_name(seq, LISTING_CLIENT_NAME);  // unnamed is no failure
  return seq;
}

// Every keyboard port RtMidi lists, in its order, or RtMidi's error.
Result<std::vector<PortEntry>> list_on(RtMidiIn& in, RtMidiErrors& errors) {
  return errors.call([&] {
    std::vector<PortEntry> entries;
    const unsigned count = in.getPortCount();
    for (unsigned i = 0; i < count; ++i) entries.push_back(alsa_port_entry(in.getPortName(i)));
    return entries;
  });
}

// One open keyboard. RtMidi calls deliver on its own input thread until the
// port is closed.
class RtMidiKeyboardConnection final : public KeyboardConnection {
 public:
  RtMidiKeyboardConnection(std::unique_ptr<RtMidiIn> in, std::unique_ptr<RtMidiErrors> errors,
                           std::unique_ptr<KeyboardDelivery> deliver,
                           std::unique_ptr<AlsaKeyboardWatch> watch)
      : errors_(std::move(errors)),
        deliver_(std::move(deliver)),
        watch_(std::move(watch)),
        in_(std::move(in)) {}
  ~RtMidiKeyboardConnection() override { close(); }

  // The keyboard's port went (unplugged, perhaps back already at the same
  // address) or our subscription to it did: nothing arrives any more.
  bool lost() const noexcept override {
    std::lock_guard lock(device_lock_);
    return in_ && watch_ && watch_->ended();
  }

  void close() noexcept override {
    std::lock_guard lock(device_lock_);
    watch_.reset();
    if (!in_) return;
    // Closing a port whose server is gone fails: it is gone either way.
    RtMidiErrors::quiet(*in_);
    in_->cancelCallback();
    in_->closePort();
    in_.reset();
  }

  static void on_message(double, std::vector<unsigned char>* message, void* deliver) {
    if (message == nullptr || message->empty()) return;
    (*static_cast<KeyboardDelivery*>(deliver))(
        std::span<const std::uint8_t>(message->data(), message->size()));
  }

 private:
  mutable std::recursive_mutex device_lock_;
  std::unique_ptr<RtMidiErrors> errors_;  // in_'s error callback
  std::unique_ptr<KeyboardDelivery> deliver_;
  std::unique_ptr<AlsaKeyboardWatch> watch_;  // null: unwatched
  std::unique_ptr<RtMidiIn> in_;              // declared last: closed before the rest goes
};

}  // namespace

PortEntry alsa_port_entry(const std::string& rtmidi_name) {
  const auto space = rtmidi_name.rfind(' ');
  if (space == std::string::npos) return {rtmidi_name, rtmidi_name};
  return {rtmidi_name.substr(0, space), rtmidi_name.substr(space + 1)};
}

AlsaPortListing::~AlsaPortListing() { close_client(); }

void AlsaPortListing::close_client() {
  if (seq_) (void)snd_seq_close(seq_);
  seq_ = nullptr;
}

std::optional<std::vector<PortEntry>> AlsaPortListing::list() {
  std::lock_guard lock(lock_);
  // A second try with a new client when the kept one has stopped answering.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!seq_ && (seq_ = open_listing_client()) == nullptr) return std::nullopt;
    if (auto entries = query(seq_)) return entries;
    close_client();
  }
  return std::nullopt;
}

std::optional<std::vector<PortEntry>> AlsaPortListing::query(snd_seq_t* seq) {
  Result<ClientInfo> client_info = new_client_info();
  Result<PortInfo> port_info = new_port_info();
  if (!client_info.ok() || !port_info.ok()) return std::nullopt;
  const ClientInfo client = std::move(client_info).value();
  const PortInfo port = std::move(port_info).value();
  // Asking for our own client first tells a live sequencer from a dead one.
  if (snd_seq_get_client_info(seq, client.get()) < 0) return std::nullopt;
  const AlsaSelf self{snd_seq_client_info_get_client(client.get()), static_cast<int>(::getpid())};

  std::vector<PortEntry> entries;
  snd_seq_client_info_set_client(client.get(), -1);
  while (snd_seq_query_next_client(seq, client.get()) >= 0) {
    AlsaPortInfo facts;
    facts.client = snd_seq_client_info_get_client(client.get());
    facts.client_name = snd_seq_client_info_get_name(client.get());
    facts.kernel_client = snd_seq_client_info_get_type(client.get()) == SND_SEQ_KERNEL_CLIENT;
    facts.client_pid = snd_seq_client_info_get_pid(client.get());
    snd_seq_port_info_set_client(port.get(), facts.client);
    snd_seq_port_info_set_port(port.get(), -1);
    while (snd_seq_query_next_port(seq, port.get()) >= 0) {
      facts.port = snd_seq_port_info_get_port(port.get());
      facts.port_name = snd_seq_port_info_get_name(port.get());
      facts.capability = snd_seq_port_info_get_capability(port.get());
      facts.type = snd_seq_port_info_get_type(port.get());
      if (auto entry = alsa_keyboard_entry(facts, self)) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

bool alsa_client_exists(const std::string& name) {
  Result<ClientInfo> client_info = new_client_info();
  if (!client_info.ok()) return false;
  const ClientInfo client = std::move(client_info).value();
  snd_seq_t* seq = open_listing_client();
  if (!seq) return false;
  bool found = false;
  snd_seq_client_info_set_client(client.get(), -1);
  while (!found && snd_seq_query_next_client(seq, client.get()) >= 0) {
    found = name == snd_seq_client_info_get_name(client.get());
  }
  (void)snd_seq_close(seq);
  return found;
}

KeyboardOpening open_alsa_keyboard(const PortEntry& entry, KeyboardDelivery deliver) {
  // Both outlive in on every path: its destructor may still report or deliver.
  auto errors = std::make_unique<RtMidiErrors>();
  auto delivery = std::make_unique<KeyboardDelivery>(std::move(deliver));
  auto made =
      errors->call([] { return std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, CLIENT_NAME); });
  if (!made.ok()) return made.failure();
  std::unique_ptr<RtMidiIn> in = std::move(made).value();
  errors->watch(*in);
  const auto entries = list_on(*in, *errors);
  if (!entries.ok()) return entries.failure();
  std::optional<unsigned> index;
  for (unsigned i = 0; i < entries.value().size(); ++i) {
    const PortEntry& listed = entries.value()[i];
    if (listed.name == entry.name && listed.id == entry.id) {
      index = i;
      break;
    }
  }
  if (!index) return keyboard_not_listed(entry);

  const auto opened = errors->call([&] {
    // Everything is delivered: time code and clock are dropped in one place
    // for every backend, the keyboard delivery.
    in->ignoreTypes(false, false, false);
    in->setCallback(&RtMidiKeyboardConnection::on_message, delivery.get());
    in->openPort(*index, "keyboard");
  });
  if (!opened.ok()) return opened.failure();
  if (!in->isPortOpen()) return Failure{"RtMidi left '" + entry.name + "' closed"};
  // An id that is no address (never from the listing) leaves the keyboard unwatched.
  std::unique_ptr<AlsaKeyboardWatch> watch;
  if (const auto address = alsa_address(entry.id)) {
    watch = AlsaKeyboardWatch::start(*address, CLIENT_NAME);
  }
  return std::unique_ptr<KeyboardConnection>(std::make_unique<RtMidiKeyboardConnection>(
      std::move(in), std::move(errors), std::move(delivery), std::move(watch)));
}

}  // namespace kvd
