// The soak: the program played for a long time as on a busy stage, then
// checked. The keyboard plays note-ons and note-offs on all 16 channels at a
// steady rate; between blocks of notes the Android phone changes the
// quarter-flat set and the transpose; a second Android socket floods UDP 9009
// in bursts with datagrams that change nothing; an iPhone (npm rtpmidi) keeps
// its session and sends now and then; one page reads and one stopped reading.
// Afterwards: every DAW byte is compared with what a model written here
// expects, and the program's memory, threads and descriptors with the start.
//
//   KVD_SOAK_SECONDS=120 tests/netns-run build/release/tests/soak/program_soak
// KVD_SOAK_RATE sets the keyboard's messages a second (default 6000);
// KVD_SOAK_FLOOD=0 leaves the flood out, to tell what it costs the key path;
// KVD_JACK_PERIOD=2048 gives every client 43 ms a cycle;
// KVD_SOAK_TOLERATE_STALLS=1 fails no run for messages lost in
// cycles that JACK lost for every client (the DAW wired straight to the
// keyboard missed them too: a stall of the machine, not of the program), up
// to 0.1 % of them; they are still counted and printed.
// The program, its JACK server and peers and its Avahi daemon are those of the
// program benchmarks (tests/program_rig). Run it as root in a network
// namespace of its own; it exits with 1 when the soak failed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "net/udp_socket.hpp"
#include "phone/android_link.hpp"
#include "program_rig.hpp"

namespace {

using namespace kvd::testing;
namespace asio = boost::asio;

// A MIDI message of up to three bytes in one word: its length in the top
// byte, then the bytes.
using Packed = std::uint32_t;

Packed pack(const Bytes& bytes) {
  Packed p = static_cast<Packed>(std::min<std::size_t>(bytes.size(), 255)) << 24;
  for (std::size_t i = 0; i < bytes.size() && i < 3; ++i) p |= Packed{bytes[i]} << (16 - 8 * i);
  return p;
}

Packed pack3(int status, int data1, int data2) {
  return Packed{3} << 24 | static_cast<Packed>(status) << 16 | static_cast<Packed>(data1) << 8 |
         static_cast<Packed>(data2);
}

std::string hex_of(Packed p) {
  std::string text;
  const auto size = std::min<Packed>(p >> 24, 3);
  for (Packed i = 0; i < size; ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", (p >> (16 - 8 * i)) & 0xFF);
    text += byte;
  }
  return "[" + text + "]";
}

// What the phone has set: one bit per quarter-flat pitch class, and the transpose.
struct Steering {
  std::uint16_t flats = 0;
  int transpose = 0;
};

nlohmann::json flats_json(std::uint16_t flats) {
  auto list = nlohmann::json::array();
  for (int pc = 0; pc < 12; ++pc) {
    if (flats >> pc & 1) list.push_back(pc);
  }
  return list;
}

// One message the DAW should get, with the key whose note-on or note-off it is.
struct Expected {
  enum class Kind { Bend, On, Off };
  Packed bytes;
  Kind kind;
  int key;
  std::uint64_t seq;  // which keyboard message, counted from 0, it comes from
};

// What the DAW should receive for a keyboard note message, as a musician
// expects it of Korvanda: on channel 1; a note-on is preceded by a bend,
// 50 cents down (8192 - 2048 of a +-2-semitone range: LSB 0, MSB 0x30) when
// the pitch class of the key as pressed is quarter-flat, centred (MSB 0x40)
// otherwise; the played note is the key plus the transpose, kept within 0 to
// 127; a note-off (or a note-on of velocity 0) releases, with velocity 0, the
// note that its key's note-on played, whatever the transpose became since.
class ExpectedDaw {
 public:
  ExpectedDaw() { played_.fill(-1); }
  void translate(Packed in, const Steering& steering, std::deque<Expected>& out) {
    const int kind = static_cast<int>(in >> 20 & 0xF);
    const int key = static_cast<int>(in >> 8 & 0x7F);
    const int velocity = static_cast<int>(in & 0x7F);
    if (kind == 9 && velocity > 0) {
      const int played = std::clamp(key + steering.transpose, 0, 127);
      const bool flat = (steering.flats >> (key % 12) & 1) != 0;
      out.push_back({pack3(0xE0, 0x00, flat ? 0x30 : 0x40), Expected::Kind::Bend, key, 0});
      out.push_back({pack3(0x90, played, velocity), Expected::Kind::On, key, 0});
      played_[static_cast<std::size_t>(key)] = played;
    } else if (kind == 8 || kind == 9) {
      int& held = played_[static_cast<std::size_t>(key)];
      const int played = held >= 0 ? held : std::clamp(key + steering.transpose, 0, 127);
      held = -1;
      out.push_back({pack3(0x80, played, 0), Expected::Kind::Off, key, 0});
    }
  }

 private:
  std::array<int, 128> played_{};
};

// The keyboard: presses and releases keys at random on all 16 channels,
// keeping up to 16 keys held, each key held on one channel at a time; a
// quarter of the releases are note-ons of velocity 0.
class SoakKeyboard {
 public:
  explicit SoakKeyboard(std::uint32_t seed) : random_(seed) { channel_.fill(-1); }
  Packed next() {
    const bool press = held_.empty() || (held_.size() < 16 && random_() % 2 == 0);
    if (press) {
      int key = 0;
      do key = static_cast<int>(random_() % 128);
      while (channel_[static_cast<std::size_t>(key)] >= 0);
      const int channel = static_cast<int>(random_() % 16);
      channel_[static_cast<std::size_t>(key)] = channel;
      held_.push_back(key);
      return pack3(0x90 | channel, key, 1 + static_cast<int>(random_() % 127));
    }
    return release(random_() % held_.size());
  }
  bool holding() const { return !held_.empty(); }
  Packed release_one() { return release(held_.size() - 1); }

 private:
  Packed release(std::size_t index) {
    const int key = held_[index];
    held_[index] = held_.back();
    held_.pop_back();
    const int channel = std::exchange(channel_[static_cast<std::size_t>(key)], -1);
    if (random_() % 4 == 0) return pack3(0x90 | channel, key, 0);
    return pack3(0x80 | channel, key, static_cast<int>(random_() % 128));
  }
  std::mt19937 random_;
  std::array<int, 128> channel_{};
  std::vector<int> held_;
};

struct SoakCounts {
  std::uint64_t keyboard_played = 0;         // queued at the keyboard peer
  std::uint64_t keyboard_unwritten = 0;      // queued, but never written to JACK
  std::uint64_t keyboard_unknown = 0;        // written, but never queued
  std::uint64_t direct_missing = 0;          // written, not read by the DAW on the keyboard itself
  std::uint64_t lost_in_skipped_cycles = 0;  // lost, and missed by the direct DAW too
  std::uint64_t settled = 0;                 // blocks whose messages did not all come
  std::uint64_t daw_expected = 0;
  std::uint64_t daw_received = 0;
  std::uint64_t matched = 0;
  std::uint64_t lost = 0;
  std::uint64_t extra = 0;
  std::uint64_t reordered = 0;
  std::uint64_t mismatched = 0;
  std::uint64_t note_offs = 0;
  std::uint64_t note_offs_unmatched = 0;  // released another note than its note-on played
  std::string first_divergence;
};

// Compares, while the soak runs, what the keyboard wrote (translated by
// ExpectedDaw with the steering it was played under) with what the DAW read.
class SoakChecker {
 public:
  SoakChecker() { daw_played_.fill(-1); }

  void played(Packed message, const Steering& steering) {
    std::lock_guard lock(mutex_);
    keyboard_.push_back({message, steering});
    ++counts_.keyboard_played;
  }

  // Takes what the peers reported since the last call and compares as far as
  // it can; final: nothing more will come.
  void poll(bool final) {
    auto written = rig->keyboard->take_messages();
    auto read = rig->daw->take_messages();
    auto witnessed = rig->direct->take_messages();
    std::lock_guard lock(mutex_);
    for (const auto& m : written) {
      if (m.bytes == KEYBOARD_PROBE) continue;
      const Packed p = pack(m.bytes);
      // The keyboard peer reports only what JACK took; what it skipped is lost
      // before the program.
      while (!keyboard_.empty() && keyboard_.front().message != p) {
        ++counts_.keyboard_unwritten;
        keyboard_.pop_front();
      }
      if (keyboard_.empty()) {
        ++counts_.keyboard_unknown;
        continue;
      }
      const std::uint64_t seq = written_++;
      direct_.push_back({p, seq});
      const std::size_t before = expected_.size();
      model_.translate(p, keyboard_.front().steering, expected_);
      for (std::size_t i = before; i < expected_.size(); ++i) expected_[i].seq = seq;
      counts_.daw_expected += expected_.size() - before;
      keyboard_.pop_front();
    }
    for (const auto& m : read) {
      if (m.bytes == KEYBOARD_PROBE || m.bytes == LIVENESS_PROBE) continue;
      received_.push_back({pack(m.bytes), m.frame});
      ++counts_.daw_received;
    }
    // The DAW connected to the keyboard directly: what JACK itself delivered.
    // Its report of a message may come before the keyboard's.
    for (const auto& m : witnessed) {
      if (m.bytes != KEYBOARD_PROBE) witnessed_.push_back(pack(m.bytes));
    }
    while (!direct_.empty() && !witnessed_.empty()) {
      if (direct_.front().first == witnessed_.front()) {
        witnessed_.pop_front();
      } else {
        ++counts_.direct_missing;
        direct_missed_.insert(direct_.front().second);
      }
      direct_.pop_front();
    }
    compare(final);
    if (final) settle_locked();
  }

  // Counts what is still outstanding as lost (or unexpected), as at the end.
  void settle() {
    std::lock_guard lock(mutex_);
    ++counts_.settled;
    compare(true);
    settle_locked();
  }

  bool caught_up() const {
    std::lock_guard lock(mutex_);
    return keyboard_.empty() && expected_.empty() && received_.empty() && direct_.empty() &&
           witnessed_.empty();
  }
  bool diverged() const {
    std::lock_guard lock(mutex_);
    return !counts_.first_divergence.empty();
  }
  SoakCounts counts() const {
    std::lock_guard lock(mutex_);
    SoakCounts c = counts_;
    // Lost DAW messages whose keyboard message the direct DAW missed too:
    // JACK skipped that cycle for the whole graph, not the program alone.
    c.lost_in_skipped_cycles = static_cast<std::uint64_t>(
        std::count_if(lost_seqs_.begin(), lost_seqs_.end(),
                      [&](std::uint64_t seq) { return direct_missed_.contains(seq); }));
    return c;
  }

 private:
  // How far past a divergence the two streams are searched for the point
  // where they agree again (a whole lost cycle is a few hundred messages),
  // and how many messages in a row must agree there: single messages repeat
  // too often (two bends, many note-offs) to tell.
  static constexpr std::size_t LOOKAHEAD = 1024;
  static constexpr std::size_t RUN = 8;

  // Whether expected_ from e and received_ from r agree for RUN messages, or
  // up to the end of the shorter when that is all there is.
  bool agree(std::size_t e, std::size_t r) const {
    for (std::size_t i = 0; i < RUN; ++i) {
      if (e + i >= expected_.size() || r + i >= received_.size()) return i > 0;
      if (expected_[e + i].bytes != received_[r + i].bytes) return false;
    }
    return true;
  }

  bool within(const auto& d, Packed p) const {
    for (std::size_t i = 1; i < d.size() && i <= LOOKAHEAD; ++i) {
      if (d[i].bytes == p) return true;
    }
    return false;
  }

  // At a divergence: k messages lost when the streams agree again after
  // skipping k expected ones, k unexpected when after skipping k read ones
  // (the smaller k first); otherwise one message at a wrong place: out of
  // order if each side's message comes soon on the other side, else wrong.
  void compare(bool final) {
    while (!expected_.empty() && !received_.empty()) {
      const Expected e = expected_.front();
      const Packed r = received_.front().bytes;
      if (e.bytes == r) {
        matched(e, received_.front());
        expected_.pop_front();
        received_.pop_front();
        continue;
      }
      // Classify with what follows on both sides; wait for it unless final.
      const std::size_t need = LOOKAHEAD + RUN;
      if (!final && (expected_.size() < need || received_.size() < need)) return;
      if (counts_.first_divergence.empty()) {
        counts_.first_divergence = "DAW message " + std::to_string(counts_.matched + 1) +
                                   ": expected " + hex_of(e.bytes) + ", got " + hex_of(r) +
                                   context();
      }
      std::size_t skip = 0;
      bool lost = false;
      for (std::size_t k = 1; k <= LOOKAHEAD && skip == 0; ++k) {
        if (k < expected_.size() && agree(k, 0)) {
          skip = k;
          lost = true;
        } else if (k < received_.size() && agree(0, k)) {
          skip = k;
        }
      }
      if (skip > 0 && lost) {
        counts_.lost += skip;
        for (std::size_t i = 0; i < skip; ++i) note_lost(expected_[i].seq);
        expected_.erase(expected_.begin(), expected_.begin() + static_cast<std::ptrdiff_t>(skip));
      } else if (skip > 0) {
        counts_.extra += skip;
        received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(skip));
      } else {
        ++(within(received_, e.bytes) && within(expected_, r) ? counts_.reordered
                                                              : counts_.mismatched);
        expected_.pop_front();
        received_.pop_front();
      }
    }
    if (final) {
      if (counts_.first_divergence.empty() && (!expected_.empty() || !received_.empty())) {
        counts_.first_divergence =
            "DAW message " + std::to_string(counts_.matched + 1) + ": " +
            (expected_.empty() ? "unexpected " + hex_of(received_.front().bytes)
                               : "never came: " + hex_of(expected_.front().bytes)) +
            context();
      }
      counts_.lost += expected_.size();
      for (const auto& x : expected_) note_lost(x.seq);
      counts_.extra += received_.size();
      expected_.clear();
      received_.clear();
    }
  }

  struct Read {
    Packed bytes;
    std::uint32_t frame;  // the first frame of the DAW's cycle that read it
  };

  void settle_locked() {
    counts_.keyboard_unwritten += keyboard_.size();
    keyboard_.clear();
    counts_.direct_missing += direct_.size();
    for (const auto& d : direct_) direct_missed_.insert(d.second);
    direct_.clear();
    witnessed_.clear();
  }

  // The messages around the first divergence, with the DAW's cycle of each
  // message read: the last ones that matched, then what each side has next.
  std::string context() const {
    std::string text = "; before:";
    for (const auto& r : history_) text += " " + hex_of(r.bytes) + "@" + std::to_string(r.frame);
    text += "; expected next:";
    for (std::size_t i = 0; i < expected_.size() && i < 12; ++i)
      text += " " + hex_of(expected_[i].bytes);
    text += "; read next:";
    for (std::size_t i = 0; i < received_.size() && i < 12; ++i) {
      text += " " + hex_of(received_[i].bytes) + "@" + std::to_string(received_[i].frame);
    }
    return text;
  }

  // Every note-off the DAW reads must release the note its key's note-on
  // played at the DAW, as read there.
  void matched(const Expected& e, const Read& read) {
    ++counts_.matched;
    history_.push_back(read);
    if (history_.size() > 8) history_.pop_front();
    const Packed r = read.bytes;
    const int note = static_cast<int>(r >> 8 & 0x7F);
    int& held = daw_played_[static_cast<std::size_t>(e.key)];
    if (e.kind == Expected::Kind::On) {
      held = note;
    } else if (e.kind == Expected::Kind::Off) {
      ++counts_.note_offs;
      if (held >= 0 && held != note) ++counts_.note_offs_unmatched;
      held = -1;
    }
  }

  struct Played {
    Packed message;
    Steering steering;
  };
  mutable std::mutex mutex_;
  std::deque<Played> keyboard_;
  std::deque<Expected> expected_;
  std::deque<Read> received_;
  void note_lost(std::uint64_t seq) {
    if (lost_seqs_.size() < 1000000) lost_seqs_.push_back(seq);
  }
  std::uint64_t written_ = 0;
  std::unordered_set<std::uint64_t> direct_missed_;
  std::vector<std::uint64_t> lost_seqs_;
  std::deque<std::pair<Packed, std::uint64_t>>
      direct_;                    // written by the keyboard, not yet read by the direct DAW
  std::deque<Packed> witnessed_;  // read by the direct DAW, not yet written by the keyboard
  std::deque<Read> history_;
  ExpectedDaw model_;
  std::array<int, 128> daw_played_{};
  SoakCounts counts_;
};

// The Android phone that steers: one control change a datagram, each sent
// once its predecessor was answered (resent after a second without answer).
class SteeringPhone {
 public:
  SteeringPhone() {
    auto bound = kvd::net::UdpSocket::bind({kvd::net::IPV4_LOOPBACK, 0});
    if (!bound.ok()) {
      throw std::runtime_error("cannot open the steering phone's socket");
    }
    socket_.emplace(std::move(bound).value());
    if (!socket_->set_receive_timeout(std::chrono::seconds(1)).ok()) {
      throw std::runtime_error("cannot set the steering phone's time-out");
    }
  }
  bool send(const Bytes& datagram) {
    const kvd::net::Ipv4Endpoint to{kvd::net::IPV4_LOOPBACK, kvd::ANDROID_PORT};
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!socket_->send_to(datagram, to).ok()) continue;
      std::array<std::uint8_t, 16> answer;
      const auto got = socket_->receive(answer);
      const kvd::net::Arrival* datagram = kvd::net::datagram_of(got);
      if (datagram != nullptr && datagram->size == 4) return true;
    }
    return false;
  }

 private:
  std::optional<kvd::net::UdpSocket> socket_;
};

// Has the phone set `to` (a quarter-flat burst after value 127, and the
// coarse-tuning RPN), in random spellings: any channel, either value of a
// flag pair, a pitch class an octave of values up, data entries beyond the
// transpose's range for +-24. Done once the reading page shows it: a burst
// split by a stall of more than 200 ms is sent again.
bool steer(SteeringPhone& phone, const ReadingPage& page, const Steering& to,
           std::mt19937& random) {
  const auto cc = [&](int controller, int value) {
    return phone.send({static_cast<std::uint8_t>(0xB0 | random() % 16),
                       static_cast<std::uint8_t>(controller), static_cast<std::uint8_t>(value)});
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    int data = to.transpose + 64;
    if (to.transpose == -24) data = static_cast<int>(random() % 41);
    if (to.transpose == 24) data = 88 + static_cast<int>(random() % 40);
    bool sent = cc(101, 0) && cc(100, 2) && cc(6, data) && cc(20, 127);
    std::vector<int> classes;
    for (int pc = 0; pc < 12; ++pc) {
      if (to.flats >> pc & 1) classes.push_back(pc);
    }
    std::shuffle(classes.begin(), classes.end(), random);
    for (int pc : classes) {
      const int octave = static_cast<int>(random() % static_cast<unsigned>((63 - pc) / 12 + 1));
      int value = 2 * (pc + 12 * octave) + static_cast<int>(random() % 2);
      if (value == 127) value = 126;
      sent = sent && cc(20, value);
    }
    if (!sent) continue;
    const bool shown = eventually(
        [&] {
          const auto s = page.last_status();
          return s && s->value("flats", nlohmann::json()) == flats_json(to.flats) &&
                 s->value("transpose", nlohmann::json()) == to.transpose;
        },
        std::chrono::seconds(3));
    if (shown) return true;
  }
  return false;
}

long entries_in(const std::string& dir) {
  std::error_code ignored;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++n;
  }
  return n;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool soak_failed = false;

void BM_Soak(benchmark::State& state) {
  const long seconds = state.range(0);
  const long rate = env_or("KVD_SOAK_RATE", 6000);
  const auto seed = static_cast<std::uint32_t>(env_or("KVD_SOAK_SEED", 1));
  const bool flooding = env_or("KVD_SOAK_FLOOD", 1) != 0;
  const bool tolerate_stalls = env_or("KVD_SOAK_TOLERATE_STALLS", 0) != 0;
  const std::string iphone = "Soak iPhone";
  constexpr std::uint16_t IPHONE_PORT = 5104;
  for (auto _ : state) {
    RunningProgram program;
    ReadingPage page(program);
    if (!came_up(state, page)) {
      soak_failed = true;  // a soak that never started has not passed
      return;
    }
    connect_daw();
    asio::io_context io;
    auto stalled = open_page(io, program, 4096);

    // The iPhone, found through Avahi and invited by the program.
    Announcer announcer(rig->phone_net);
    auto phone = start_rtpmidi_phone(rig->phone_net.inside({}), PHONE_ADDRESS, IPHONE_PORT);
    if (!announcer.announce(iphone, IPHONE_PORT, {PHONE_ADDRESS}) ||
        !wait_for_status(page, [&](const nlohmann::json& s) {
          return s.value("iphone", nlohmann::json()) == iphone;
        })) {
      state.SkipWithError("the iPhone's session did not open");
      soak_failed = true;
      return;
    }
    if (phone->read_line("PEER ", std::chrono::seconds(20)) != "connected" ||
        phone->read_line("PEER ", std::chrono::seconds(20)) != "synced") {
      state.SkipWithError("the iPhone did not sync");
      soak_failed = true;
      return;
    }

    std::mt19937 random(seed);
    SteeringPhone steering_phone;
    Steering steering;
    if (!steer(steering_phone, page, steering, random)) {
      state.SkipWithError("the phone's first steering did not show");
      soak_failed = true;
      return;
    }
    for (auto* peer : {rig->keyboard.get(), rig->daw.get(), rig->direct.get()}) {
      peer->take_messages();
    }

    const pid_t pid = program.pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    const ProcessFigures at_start = figures_of(pid);
    const long threads_start = entries_in(proc + "/task");
    const long fds_start = entries_in(proc + "/fd");
    const std::string load_start = load_average();
    const auto from = SteadyClock::now();
    const auto until = from + std::chrono::seconds(seconds);
    const auto warm = std::chrono::seconds(std::min<long>(60, seconds / 4));

    SoakChecker checker;
    std::atomic<bool> stop{false};
    std::atomic<long> anon_warm{-1}, anon_max{at_start.anon_kb};
    std::thread checking([&] {
      auto next_sample = SteadyClock::now();
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        checker.poll(false);
        const auto now = SteadyClock::now();
        if (now < next_sample) continue;
        next_sample = now + std::chrono::seconds(1);
        const long anon = figures_of(pid).anon_kb;
        anon_max = std::max(anon_max.load(), anon);
        if (anon_warm < 0 && now - from >= warm) anon_warm = anon;
      }
    });
    // The flood: bursts of 10,000 datagrams that change nothing (keep-alives,
    // volume and data-entry LSB controls, notes and program changes, which a
    // phone's link answers and the engine ignores), one every few seconds.
    std::atomic<long> flood_sent{0}, flood_answered{0};
    std::thread flood([&] {
      const auto neutral = [](int i) -> Bytes {
        const auto channel = static_cast<std::uint8_t>(i % 16);
        switch (i % 5) {
          case 0:
            return {0xFE};
          case 1:
            return {static_cast<std::uint8_t>(0xB0 | channel), 7, 100};
          case 2:
            return {static_cast<std::uint8_t>(0xB0 | channel), 38, 5};
          case 3:
            return {static_cast<std::uint8_t>(0x90 | channel), 60, 64};
          default:
            return {static_cast<std::uint8_t>(0xC0 | channel), 3};
        }
      };
      while (!stop && flooding) {
        flood_answered += flood_android_port(10000, 64, neutral);
        flood_sent += 10000;
        for (int i = 0; i < 40 && !stop; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    // The iPhone sends a volume control, a note-on and its note-off twice a second.
    std::atomic<long> iphone_sent{0}, iphone_unanswered{0};
    std::thread iphone_playing([&] {
      while (!stop) {
        phone->write_line("b00740 903c40 803c00");
        if (phone->read_line("PEER ", std::chrono::seconds(5)) == "sent") {
          ++iphone_sent;
        } else {
          ++iphone_unanswered;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });

    // The keyboard, paced every 5 ms, in blocks of one second's messages;
    // after each block, once the DAW has read all of it, the phone steers anew.
    SoakKeyboard keyboard(seed);
    std::string failure;
    long steerings = 0;
    // Recorded before it is sent: the keyboard's report of it may come first.
    const auto play = [&](Packed message) {
      checker.played(message, steering);
      rig->keyboard->send({static_cast<std::uint8_t>(message >> 16),
                           static_cast<std::uint8_t>(message >> 8),
                           static_cast<std::uint8_t>(message)});
    };
    // Once a block's messages have not all come (10 s, or 1 s after a first
    // divergence), what is outstanding is counted and the soak goes on.
    const auto wait_caught_up = [&] {
      const auto caught_up = [&] { return checker.caught_up(); };
      if (eventually(caught_up, std::chrono::seconds(1)) ||
          (!checker.diverged() && eventually(caught_up, std::chrono::seconds(9)))) {
        return;
      }
      checker.settle();
    };
    const auto tick = std::chrono::milliseconds(5);
    while (SteadyClock::now() < until && failure.empty()) {
      auto next = SteadyClock::now();
      double owed = 0;
      for (long played = 0; played < rate;) {
        next += tick;
        std::this_thread::sleep_until(next);
        const auto now = SteadyClock::now();
        if (now - next > 10 * tick) next = now;  // after a stall, no catching up in one go
        owed = std::min(owed + static_cast<double>(rate) * 0.005, 128.0);
        for (; owed >= 1 && played < rate; owed -= 1, ++played) play(keyboard.next());
      }
      wait_caught_up();
      switch (random() % 3) {
        case 0:
          steering.flats = static_cast<std::uint16_t>(random() % 4096);
          break;
        case 1:
          steering.transpose = static_cast<int>(random() % 49) - 24;
          break;
        default:
          steering.flats = static_cast<std::uint16_t>(random() % 4096);
          steering.transpose = static_cast<int>(random() % 49) - 24;
      }
      if (!steer(steering_phone, page, steering, random)) {
        failure = "the phone's steering did not show at the page";
        break;
      }
      ++steerings;
    }
    while (keyboard.holding()) play(keyboard.release_one());
    wait_caught_up();
    const double wall_s = ms_between(from, SteadyClock::now()) / 1e3;
    stop = true;
    checking.join();
    flood.join();
    iphone_playing.join();
    checker.poll(true);

    const ProcessFigures at_end = figures_of(pid);
    const long threads_end = entries_in(proc + "/task");
    const long fds_end = entries_in(proc + "/fd");
    const auto last = page.last_status();
    const bool iphone_kept = last && last->value("iphone", nlohmann::json()) == iphone;
    const SoakCounts c = checker.counts();
    const long warm_kb = anon_warm >= 0 ? anon_warm.load() : at_start.anon_kb;
    const long growth_kb = at_end.anon_kb - warm_kb;
    const double cpu_s = ticks_to_seconds(at_end.cpu_ticks - at_start.cpu_ticks);

    std::vector<std::string> faults;
    const auto check = [&](bool ok, const std::string& what) {
      if (!ok) faults.push_back(what);
    };
    // With tolerated stalls, what was lost in cycles JACK lost for the whole
    // graph (the directly wired DAW missed them too) is reported, not failed,
    // as long as it stays a few cycles' worth.
    const bool stalls_only = tolerate_stalls && c.lost == c.lost_in_skipped_cycles &&
                             c.lost * 1000 <= c.daw_expected &&
                             c.direct_missing * 1000 <= c.keyboard_played;
    check(failure.empty(), failure);
    // A report a test peer could not hand over would count as a lost message.
    for (const auto* peer : {rig->keyboard.get(), rig->daw.get(), rig->direct.get()}) {
      check(peer->dropped() == 0, std::to_string(peer->dropped()) +
                                      " reports dropped by a test peer that was read too late");
    }
    check(c.keyboard_unwritten == 0,
          std::to_string(c.keyboard_unwritten) + " keyboard messages never written to JACK");
    check(c.direct_missing == 0 || stalls_only,
          std::to_string(c.direct_missing) +
              " keyboard messages never reached the DAW on the keyboard");
    check(c.keyboard_unknown == 0,
          std::to_string(c.keyboard_unknown) + " keyboard messages written that were not played");
    check((c.lost == 0 || stalls_only) && c.extra == 0 && c.reordered == 0 && c.mismatched == 0,
          "DAW stream: " + std::to_string(c.lost) + " lost, " + std::to_string(c.extra) +
              " unexpected, " + std::to_string(c.reordered) + " out of order, " +
              std::to_string(c.mismatched) + " wrong (first: " + c.first_divergence + ")");
    check(c.note_offs_unmatched == 0, std::to_string(c.note_offs_unmatched) +
                                          " note-offs released another note than their note-on");
    check(growth_kb <= 1024, "memory grew by " + std::to_string(growth_kb) +
                                 " kB of the program's own after warm-up (at most 1024)");
    check(threads_end <= threads_start, "threads: " + std::to_string(threads_start) +
                                            " at the start, " + std::to_string(threads_end) +
                                            " at the end");
    check(fds_end <= fds_start, "descriptors: " + std::to_string(fds_start) + " at the start, " +
                                    std::to_string(fds_end) + " at the end");
    check(flood_answered == flood_sent, "flood: " + std::to_string(flood_answered.load()) + " of " +
                                            std::to_string(flood_sent.load()) + " answered");
    check(iphone_kept && iphone_unanswered == 0, "the iPhone's session did not last");
    check(!page.closed(), "the reading page was closed");

    std::fprintf(
        stderr,
        "soak: %.0f s, %llu keyboard messages (%.0f a second), %llu DAW messages read of "
        "%llu expected, %llu matched; lost %llu, unexpected %llu, out of order %llu, wrong "
        "%llu; %llu note-offs, %llu unmatched; %ld steerings; flood %ld/%ld answered; "
        "iPhone %ld sends; direct DAW missed %llu; lost where the direct DAW missed too %llu; "
        "blocks settled %llu\n",
        wall_s, static_cast<unsigned long long>(c.keyboard_played),
        static_cast<double>(c.keyboard_played) / wall_s,
        static_cast<unsigned long long>(c.daw_received),
        static_cast<unsigned long long>(c.daw_expected), static_cast<unsigned long long>(c.matched),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.extra),
        static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.mismatched),
        static_cast<unsigned long long>(c.note_offs),
        static_cast<unsigned long long>(c.note_offs_unmatched), steerings, flood_answered.load(),
        flood_sent.load(), iphone_sent.load(), static_cast<unsigned long long>(c.direct_missing),
        static_cast<unsigned long long>(c.lost_in_skipped_cycles),
        static_cast<unsigned long long>(c.settled));
    std::fprintf(stderr,
                 "soak: program's own memory (RssAnon) %ld kB at the start, %ld kB after warm-up "
                 "(%ld s), %ld kB at the end, %ld kB at most; threads %ld -> %ld; descriptors %ld "
                 "-> %ld; CPU %.1f s (%.1f %% of a core); load %s -> %s\n",
                 at_start.anon_kb, warm_kb, static_cast<long>(warm.count()), at_end.anon_kb,
                 anon_max.load(), threads_start, threads_end, fds_start, fds_end, cpu_s,
                 100.0 * cpu_s / wall_s, load_start.c_str(), load_average().c_str());
    for (const auto& f : faults) std::fprintf(stderr, "soak FAILED: %s\n", f.c_str());

    state.SetIterationTime(wall_s);
    state.counters["keyboard_messages"] = static_cast<double>(c.keyboard_played);
    state.counters["rate_per_s"] = static_cast<double>(c.keyboard_played) / wall_s;
    state.counters["daw_messages"] = static_cast<double>(c.daw_received);
    state.counters["lost"] = static_cast<double>(c.lost + c.keyboard_unwritten);
    state.counters["lost_in_skipped_cycles"] = static_cast<double>(c.lost_in_skipped_cycles);
    state.counters["direct_missed"] = static_cast<double>(c.direct_missing);
    state.counters["reordered"] = static_cast<double>(c.reordered);
    state.counters["wrong"] = static_cast<double>(c.mismatched + c.extra);
    state.counters["note_offs_unmatched"] = static_cast<double>(c.note_offs_unmatched);
    state.counters["steerings"] = static_cast<double>(steerings);
    state.counters["rss_anon_warm_kB"] = static_cast<double>(warm_kb);
    state.counters["rss_anon_end_kB"] = static_cast<double>(at_end.anon_kb);
    state.counters["threads_start"] = static_cast<double>(threads_start);
    state.counters["threads_end"] = static_cast<double>(threads_end);
    state.counters["fds_start"] = static_cast<double>(fds_start);
    state.counters["fds_end"] = static_cast<double>(fds_end);
    state.counters["cpu_percent"] = 100.0 * cpu_s / wall_s;
    if (!faults.empty()) {
      std::string all;
      for (const auto& f : faults) all += (all.empty() ? "" : "; ") + f;
      state.SkipWithError(all.c_str());
      soak_failed = true;
    }
    phone->signal(SIGINT);  // the phone says goodbye
    phone->wait();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The soak runs for the time asked.
  const long soak_seconds = env_or("KVD_SOAK_SECONDS", 0);
  if (soak_seconds <= 0) {
    std::fprintf(stderr, "program_soak: KVD_SOAK_SECONDS must give the soak's length in seconds\n");
    return 2;
  }
  try {
    rig = std::make_unique<Rig>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "program_soak: %s\n", e.what());
    return 1;
  }
  benchmark::RegisterBenchmark("BM_Soak", BM_Soak)
      ->Arg(soak_seconds)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::RunSpecifiedBenchmarks();
  rig.reset();
  benchmark::Shutdown();
  return soak_failed ? 1 : 0;
}
