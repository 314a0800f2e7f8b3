#include "jack_harness.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace kvd::testing {
namespace {

// Starts a program reading in_fd and writing out_fd (-1: /dev/null), its
// errors thrown away; -1 when it cannot. With a death signal the program gets
// it if this thread ends first (a crashed test leaves nothing running).
pid_t spawn(std::vector<std::string> args, int in_fd = -1, int out_fd = -1, int death_signal = 0,
            int err_fd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  if (death_signal != 0) prctl(PR_SET_PDEATHSIG, death_signal);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  dup2(in_fd >= 0 ? in_fd : null_in, 0);
  dup2(out_fd >= 0 ? out_fd : null_out, 1);
  dup2(err_fd >= 0 ? err_fd : null_out, 2);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Waits for a child of ours to end, killing it (by its pid) after 5 seconds.
void reap(pid_t pid) {
  int status = 0;
  const bool ended =
      eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

int run_and_wait(std::vector<std::string> args) {
  const pid_t pid = spawn(std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

JackServer::JackServer(std::uint32_t period, Scheduling scheduling)
    : period_(period), scheduling_(scheduling) {
  // libjack keeps a machine-wide table of at most 8 servers, and a server
  // that was killed keeps its entry until a server of the same name starts.
  // So the tests share a few names, each held through a lock file while in use.
  const bool got_slot = eventually(
      [&] {
        for (int slot = 0; slot < SLOTS; ++slot) {
          const std::string path = "/tmp/kvd-jack-test-" + std::to_string(slot) + ".lock";
          const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
          if (fd < 0) continue;
          if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            slot_lock_ = fd;
            name_ = "kvd-test-" + std::to_string(slot);
            return true;
          }
          ::close(fd);
        }
        return false;
      },
      std::chrono::seconds(120));
  if (!got_slot) throw std::runtime_error("no free JACK test server name");
  setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
  const char* kind = std::getenv("KVD_TEST_JACK");
  if (kind != nullptr && std::string(kind) == "pipewire") use_pipewire();
}

// The name's lock makes the folder this object's; a killed server's leftovers
// go first. The period is the graph's one quantum, as jackd's -p is.
void JackServer::use_pipewire() {
  namespace fs = std::filesystem;
  pipewire_dir_ = "/tmp/" + name_ + "-pipewire";
  fs::remove_all(pipewire_dir_);
  fs::create_directories(pipewire_dir_ + "/run");
  fs::permissions(pipewire_dir_ + "/run", fs::perms::owner_all);
  const std::string drop_in = pipewire_dir_ + "/config/pipewire/pipewire.conf.d";
  fs::create_directories(drop_in);
  const std::string period = std::to_string(period_);
  std::ofstream(drop_in + "/kvd-test.conf") << "context.properties = {\n"
                                            << "  default.clock.rate = 48000\n"
                                            << "  default.clock.allowed-rates = [ 48000 ]\n"
                                            << "  default.clock.quantum = " << period << "\n"
                                            << "  default.clock.min-quantum = " << period << "\n"
                                            << "  default.clock.max-quantum = " << period << "\n"
                                            << "}\n";
  setenv("PIPEWIRE_RUNTIME_DIR", (pipewire_dir_ + "/run").c_str(), 1);
  // No session bus: PipeWire's modules that want one give up at once.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
}

JackServer::~JackServer() {
  stop(SIGTERM);
  if (!pipewire_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(pipewire_dir_, ignored);
  }
  ::close(slot_lock_);
}

void JackServer::start() {
  const bool realtime = scheduling_ == Scheduling::Realtime;
  std::vector<std::string> args;
  if (pipewire_dir_.empty()) {
    const char* priority = realtime ? "--realtime" : "--no-realtime";
    args = {"jackd", "-n", name_,   priority, "-d",
            "dummy", "-r", "48000", "-p",     std::to_string(period_)};
  } else {
    // PipeWire makes its threads realtime whenever it may; without
    // CAP_SYS_NICE (and with no RTKit) they stay at normal priority. Its
    // clients' threads follow the test process's own rights.
    args = {"env", "XDG_CONFIG_HOME=" + pipewire_dir_ + "/config"};
    if (!realtime) args.insert(args.end(), {"setpriv", "--bounding-set", "-sys_nice", "--"});
    args.push_back("pipewire");
  }
  // KVD_TEST_JACK_LOG names a file for the server's own lines: jackd tells
  // there which client was not finished when a cycle was lost.
  int log = -1;
  if (const char* path = std::getenv("KVD_TEST_JACK_LOG")) {
    log = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  pid_ = spawn(args, -1, log, SIGTERM, log);
  if (log >= 0) ::close(log);
  if (pid_ < 0)
    throw std::runtime_error(pipewire_dir_.empty() ? "cannot start jackd"
                                                   : "cannot start pipewire");
  const bool up = eventually([&] { return run_and_wait({"jack_lsp"}) == 0; });
  if (!up) throw std::runtime_error("the JACK server did not come up");
}

void JackServer::kill() { stop(SIGKILL); }

void JackServer::pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  paused_ = true;
}

void JackServer::resume() {
  if (pid_ <= 0 || !paused_) return;
  ::kill(pid_, SIGCONT);
  paused_ = false;
}

void JackServer::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  resume();  // a stopped process acts on the signal once it goes on
  reap(pid_);
  pid_ = -1;
}

MidiPeer::MidiPeer(const std::string& client, const std::string& port, Direction direction,
                   const std::string& alias) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("no pipes for the MIDI peer");
  }
  const char* kind = direction == Direction::Out      ? "out"
                     : direction == Direction::Device ? "device"
                     : direction == Direction::Relay  ? "relay"
                                                      : "in";
  std::vector<std::string> argv{KVD_MIDI_PEER, client, port, kind};
  if (!alias.empty()) argv.push_back(alias);
  pid_ = spawn(argv, in_pipe[0], out_pipe[1], SIGKILL);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_peer_ = in_pipe[1];
  from_peer_ = out_pipe[0];
  reader_ = std::thread([this] { read_lines(); });
  const bool ready = eventually([&] {
    std::lock_guard lock(mutex_);
    return ready_ || exited_;
  });
  std::lock_guard lock(mutex_);
  if (!ready || !ready_) throw std::runtime_error("MIDI peer did not come up: " + client);
}

MidiPeer::~MidiPeer() {
  ::close(to_peer_);  // end of input: the peer closes its client and exits
  reap(pid_);
  reader_.join();
  ::close(from_peer_);
}

void MidiPeer::command(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("MIDI peer is gone");
  }
}

void MidiPeer::send(const Bytes& message, std::uint32_t at) {
  std::ostringstream line;
  line << "send " << at << std::hex;
  for (auto b : message) line << ' ' << unsigned{b};
  command(line.str());
}

int MidiPeer::answered(const std::string& line, std::vector<int>& answers) {
  std::size_t asked = 0;
  {
    std::lock_guard lock(mutex_);
    asked = answers.size();
  }
  command(line);
  int answer = 0;
  eventually([&] {
    std::lock_guard lock(mutex_);
    if (answers.size() <= asked) return false;
    answer = answers[asked];
    return true;
  });
  return answer;
}

bool MidiPeer::connect_from(const std::string& source) {
  return answered("connect " + source, connect_answers_) == 1;
}

bool MidiPeer::disconnect_from(const std::string& source) {
  return answered("disconnect " + source, connect_answers_) == 1;
}

bool MidiPeer::reconnect_from(const std::string& source) {
  return answered("reconnect " + source, connect_answers_) == 1;
}

void MidiPeer::unplug() { (void)answered("unplug", plug_answers_); }
bool MidiPeer::plug() { return answered("plug", plug_answers_) == 1; }
bool MidiPeer::replug() { return answered("replug", plug_answers_) == 1; }

std::vector<PeerMessage> MidiPeer::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<PeerMessage> MidiPeer::take_messages() {
  std::lock_guard lock(mutex_);
  return std::exchange(messages_, {});
}

std::vector<Bytes> MidiPeer::received() const {
  std::vector<Bytes> out;
  for (auto& m : messages()) {
    if (m.bytes != LIVENESS_PROBE && m.bytes != KEYBOARD_PROBE) out.push_back(m.bytes);
  }
  return out;
}

std::uint64_t MidiPeer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void MidiPeer::read_lines() {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(from_peer_, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::istringstream in(pending.substr(0, end));
      pending.erase(0, end + 1);
      std::string word;
      in >> word;
      std::lock_guard lock(mutex_);
      if (word == "ready") {
        ready_ = true;
      } else if (word == "connected" || word == "disconnected") {
        int ok = 0;
        in >> ok;
        connect_answers_.push_back(ok);
      } else if (word == "plugged") {
        int ok = 0;
        in >> ok;
        plug_answers_.push_back(ok);
      } else if (word == "unplugged") {
        plug_answers_.push_back(-1);
      } else if (word == "dropped") {
        in >> dropped_;
      } else if (word == "sent" || word == "recv") {
        PeerMessage m{};
        in >> m.usec >> m.frame >> m.at >> std::hex;
        for (unsigned b; in >> b;) m.bytes.push_back(static_cast<std::uint8_t>(b));
        messages_.push_back(std::move(m));
      }
    }
  }
  std::lock_guard lock(mutex_);
  exited_ = true;
}

}  // namespace kvd::testing
