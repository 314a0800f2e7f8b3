#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvd::testing {

using Bytes = std::vector<std::uint8_t>;

// Polls pred every few milliseconds until it holds or the time is up.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A private JACK server on the dummy backend, under a name no other running
// test uses.
// The constructor points this process's JACK clients at it (JACK_DEFAULT_SERVER,
// JACK_NO_START_SERVER) without starting it; start() starts it and waits until
// it answers, kill() ends it at once. Only the server this object started is
// ever signalled, by its pid.
// With KVD_TEST_JACK=pipewire in the environment the server is PipeWire's
// JACK instead: `pipewire` on its dummy driver, no session manager, its socket
// and configuration in a folder of its own (PIPEWIRE_RUNTIME_DIR, since
// PipeWire's libjack ignores the server name). The test process and its peers
// must then load PipeWire's libjack: run them under pw-jack.
class JackServer {
 public:
  // The tests' default period (43 ms) leaves every client of a loaded 2-core
  // machine time to finish its cycle; a late client loses that cycle's MIDI.
  // The tests run the server and its clients at normal priority, so that they
  // cannot starve a loaded machine; a musician's server runs them realtime, as
  // the whole-program benchmark does.
  enum class Scheduling { Normal, Realtime };
  explicit JackServer(std::uint32_t period = 2048, Scheduling scheduling = Scheduling::Normal);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  void start();
  void kill();
  // Stops the server's process (SIGSTOP) as a hung server: its clients' calls
  // wait for an answer that does not come; resume() lets it go on.
  void pause();
  void resume();
  const std::string& name() const { return name_; }

 private:
  void stop(int signal);
  void use_pipewire();
  static constexpr int SLOTS = 4;
  std::string name_;
  int slot_lock_ = -1;
  std::uint32_t period_;
  Scheduling scheduling_;
  pid_t pid_ = -1;
  bool paused_ = false;
  std::string pipewire_dir_;  // empty: jackd
};

// Active sensing: what the test sends down a fresh connection until it comes
// out at the other end. Translation never produces it, so it is left out of
// what a peer received.
inline const Bytes LIVENESS_PROBE = {0xFE};
// What a test keyboard sends until it comes out at the DAW: polyphonic
// pressure passes translation unchanged. Also left out of what a peer received.
inline const Bytes KEYBOARD_PROBE = {0xA0, 0x00, 0x00};

// One message a peer wrote or received, with the JACK time (microseconds)
// when its process callback handled it, the first frame of that cycle and the
// message's own frame within the cycle.
struct PeerMessage {
  std::uint64_t usec;
  std::uint32_t frame;
  std::uint32_t at;
  Bytes bytes;
};

// A JACK MIDI client of the test's own, run as a separate process
// (midi_peer): the DAW side (In), a keyboard as JACK's ALSA bridge shows a
// device (Device: an output flagged physical, which Korvanda may pick on its
// own), another program's output (Out: a sequencer, picked only by name), or
// a client that passes what reaches its input "in" on to its port in the same
// cycle (Relay).
class MidiPeer {
 public:
  enum class Direction { Out, Device, In, Relay };
  // alias: set on the port when not empty.
  MidiPeer(const std::string& client, const std::string& port, Direction direction,
           const std::string& alias = "");
  ~MidiPeer();
  MidiPeer(const MidiPeer&) = delete;
  MidiPeer& operator=(const MidiPeer&) = delete;

  // Out: queues a message for the next process cycle, at its frame `at`
  // (less than the server's period).
  void send(const Bytes& message, std::uint32_t at = 0);
  // In, Relay: connects the given output port to this input; false if JACK refused.
  bool connect_from(const std::string& source);
  // In, Relay: disconnects it; false if JACK refused (not connected).
  bool disconnect_from(const std::string& source);
  // In, Relay: disconnects it and connects it again at once, within
  // microseconds; false if JACK refused either.
  bool reconnect_from(const std::string& source);
  // Unregisters the port, as a device unplugged; its connections go with it.
  void unplug();
  // Registers it again under the same name; false if JACK refused.
  bool plug();
  // Both in one go, faster than any scan: the same name, a new port.
  bool replug();
  // In: what arrived so far; Out: what went out so far; in order.
  std::vector<PeerMessage> messages() const;
  // What messages() would return, handed over: later calls of either return
  // only what comes after. For long runs, whose messages would not fit.
  std::vector<PeerMessage> take_messages();
  // The same without probes and times.
  std::vector<Bytes> received() const;
  // Reports the peer could not hand over because this side read them too
  // late: messages missing from messages() that JACK did carry.
  std::uint64_t dropped() const;

 private:
  void command(const std::string& line);
  // Sends the command and waits for the answer it adds to `answers`.
  int answered(const std::string& line, std::vector<int>& answers);
  void read_lines();

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  bool ready_ = false;
  bool exited_ = false;
  std::vector<int> connect_answers_;  // "disconnected" answers too
  std::vector<int> plug_answers_;     // "unplugged" counts as -1
  std::vector<PeerMessage> messages_;
  std::uint64_t dropped_ = 0;
};

}  // namespace kvd::testing
