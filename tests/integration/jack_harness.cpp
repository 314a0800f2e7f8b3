#include "jack_harness.hpp"

#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <stdexcept>

namespace kvd::testing {
namespace {

void quiet(const char*) {}

// Starts a program with no input and its output thrown away; -1 when it
// cannot. With end_with_us the program is terminated if this thread ends
// first (a crashed test leaves no server behind).
pid_t spawn_quiet(std::vector<std::string> args, bool end_with_us = false) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls until exec.
  if (end_with_us) prctl(PR_SET_PDEATHSIG, SIGTERM);
  const int null_in = ::open("/dev/null", O_RDONLY);
  const int null_out = ::open("/dev/null", O_WRONLY);
  dup2(null_in, 0);
  dup2(null_out, 1);
  dup2(null_out, 2);
  execvp(argv[0], argv.data());
  _exit(127);
}

int run_and_wait(std::vector<std::string> args) {
  const pid_t pid = spawn_quiet(std::move(args));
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

JackServer::JackServer(std::uint32_t period) : period_(period) {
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
  jack_set_error_function(quiet);
  jack_set_info_function(quiet);
}

JackServer::~JackServer() {
  stop(SIGTERM);
  ::close(slot_lock_);
}

void JackServer::start() {
  std::vector<std::string> args = {"jackd", "-n",    name_, "--no-realtime",        "-d", "dummy",
                                   "-r",    "48000", "-p",  std::to_string(period_)};
  pid_ = spawn_quiet(std::move(args), /*end_with_us=*/true);
  if (pid_ < 0) throw std::runtime_error("cannot start jackd");
  const bool up = eventually([&] { return run_and_wait({"jack_lsp"}) == 0; });
  if (!up) throw std::runtime_error("jackd did not come up");
}

void JackServer::kill() { stop(SIGKILL); }

void JackServer::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  int status = 0;
  const bool ended =
      eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

TestMidiClient::TestMidiClient(const std::string& client, const std::string& port,
                               Direction direction)
    : direction_(direction) {
  client_ = linux_midi::JackClient::open(client.c_str());
  if (!client_) throw std::runtime_error("test client cannot reach the JACK server");
  jack_port_t* registered =
      jack_port_register(client_->get(), port.c_str(), JACK_DEFAULT_MIDI_TYPE,
                         direction == Direction::Out ? JackPortIsOutput : JackPortIsInput, 0);
  if (!registered) throw std::runtime_error("test client cannot register its port");
  port_.store(registered, std::memory_order_release);
  jack_set_process_callback(client_->get(), &TestMidiClient::process, this);
  if (jack_activate(client_->get()) != 0) throw std::runtime_error("test client cannot activate");
}

TestMidiClient::~TestMidiClient() = default;

std::string TestMidiClient::port_name() const { return jack_port_name(port_.load()); }

void TestMidiClient::send(const Bytes& message) {
  std::lock_guard lock(mutex_);
  outgoing_.push_back(message);
}

bool TestMidiClient::connect_from(const std::string& source) {
  return jack_connect(client_->get(), source.c_str(), jack_port_name(port_.load())) == 0;
}

std::vector<Bytes> TestMidiClient::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int TestMidiClient::process(jack_nframes_t frames, void* arg) {
  auto& self = *static_cast<TestMidiClient*>(arg);
  jack_port_t* port = self.port_.load(std::memory_order_acquire);
  if (!port) return 0;
  void* buffer = jack_port_get_buffer(port, frames);
  const jack_time_t now = jack_get_time();
  std::lock_guard lock(self.mutex_);
  if (self.direction_ == Direction::Out) {
    jack_midi_clear_buffer(buffer);
    for (const auto& m : self.outgoing_) {
      jack_midi_event_write(buffer, 0, m.data(), m.size());
      if (self.on_event) self.on_event(m, now);
    }
    self.outgoing_.clear();
  } else {
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      Bytes m(event.buffer, event.buffer + event.size);
      if (self.on_event) self.on_event(m, now);
      self.received_.push_back(std::move(m));
    }
  }
  return 0;
}

}  // namespace kvd::testing
