/*
 * Starts the program, attaches pages to it and measures it from outside. A run creates the global
 * rig first, since connect_daw works on its peers; RunningProgram then reads the port and token
 * from the child's printed address, and open_page uses both to reach the bridge socket.
 * ReadingPage fills its status list from a thread of its own, which wait_for_status polls under
 * the mutex. The /proc readers and the datagram flood need no page, only a running process.
 */
#include "program_rig.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "net/udp_socket.hpp"
#include "phone/android_link.hpp"

namespace kvd::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Text that does not start with a number makes stol throw; for PERIOD that happens during static
// initialisation, before main.
long env_or(const char* name, long otherwise) {
  const char* text = std::getenv(name);
  return text && *text ? std::stol(text) : otherwise;
}

const std::uint32_t PERIOD = static_cast<std::uint32_t>(env_or("KVD_JACK_PERIOD", 256));
// The default 256 frames give 256 * 1e6 / 48000 = about 5333 microseconds. PERIOD has to stay
// defined above this line, as initialisation follows the order of definition.
const double PERIOD_US = PERIOD * 1e6 / 48000.0;
const std::string KEYBOARD = "Bench Keys:out";

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The start time is taken before the child is launched, because started_ is declared ahead of
// child_; page_line_at() - started() therefore covers the whole launch.
RunningProgram::RunningProgram()
    : started_(SteadyClock::now()), child_(ended_with_test({KVD_PROGRAM, "--no-window"})) {
  const auto line = child_.read_line("Korvanda page: ", std::chrono::seconds(20));
  if (!line) throw std::runtime_error("the program printed no page address");
  page_line_at_ = SteadyClock::now();
  static const std::regex url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
  std::smatch m;
  if (!std::regex_match(*line, m, url)) throw std::runtime_error("odd page line: " + *line);
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  token_ = m[2];
}
RunningProgram::~RunningProgram() {
  child_.signal(SIGTERM);
  child_.wait();
}

std::unique_ptr<PageSocket> open_page(asio::io_context& io, const RunningProgram& program,
                                      std::optional<int> receive_buffer) {
  auto ws = std::make_unique<PageSocket>(io);
  // Opened by hand rather than by connect, so that a receive buffer size is in place before the
  // TCP handshake, when window scaling is settled.
  ws->next_layer().open(tcp::v4());
  if (receive_buffer) {
    ws->next_layer().set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  }
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), program.port()));
  const std::string host = "127.0.0.1:" + std::to_string(program.port());
  ws->set_option(
      websocket::stream_base::decorator([origin = "http://" + host](websocket::request_type& r) {
        r.set(beast::http::field::origin, origin);
      }));
  ws->handshake(host, "/bridge?token=" + program.token());
  return ws;
}

ReadingPage::ReadingPage(const RunningProgram& program) : ws_(open_page(io_, program, {})) {
  // Started in the body, not in the initialiser list: reader_ is declared before the mutex and the
  // lists that the thread uses.
  reader_ = std::thread([this] {
    try {
      for (;;) {
        beast::flat_buffer buffer;
        ws_->read(buffer);
        // Stamped before parsing and locking, so neither delays the recorded arrival.
        const auto now = SteadyClock::now();
        auto message = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
        std::lock_guard lock(mutex_);
        ++events_;
        if (message.value("event", "") == "status") {
          statuses_.push_back({now, std::move(message["payload"])});
        }
      }
    } catch (...) {
      closed_ = true;  // the program ended or closed the page
    }
  });
}
ReadingPage::~ReadingPage() {
  beast::error_code ignored;
  // Shutting the socket down ends the blocking read, which lets join return. An error here only
  // means that the connection is already gone.
  ws_->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  reader_.join();
}

bool ready(const nlohmann::json& status) {
  // A missing key yields null, which equals neither name, so an incomplete status counts as not
  // ready.
  return status.value("keyboard", nlohmann::json()) == KEYBOARD &&
         status.value("output", nlohmann::json()) == "Korvanda";
}

bool came_up(benchmark::State& state, const ReadingPage& page) {
  if (wait_for_status(page, ready)) return true;
  state.SkipWithError("the port and keyboard never came up");
  return false;
}

std::unique_ptr<Rig> rig;

void connect_daw() {
  if (!eventually([] { return rig->daw->connect_from("Korvanda:Korvanda"); },
                  std::chrono::seconds(20)) ||
      !eventually([] {
        // Polyphonic pressure passes through unchanged; once it arrives, the
        // connection is in JACK's running graph.
        rig->keyboard->send(KEYBOARD_PROBE);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto all = rig->daw->messages();
        return std::any_of(all.begin(), all.end(),
                           [](const PeerMessage& m) { return m.bytes == KEYBOARD_PROBE; });
      })) {
    throw std::runtime_error("the keyboard does not reach the DAW through the program");
  }
}

long field_kb(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key includes its colon, so "Pss:" does not match "Pss_Anon:". stol skips the padding and
    // stops before " kB"; -1 means no such file or line.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

double ticks_to_seconds(long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long cpu_ticks_of(const std::string& stat_path) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last parenthesis, as the name itself may contain one.
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(paren + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // fields[0] is the state, the third field of stat, so 11 and 12 are fields 14 and 15: user and
  // system time.
  return fields.size() > 13 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

ProcessFigures figures_of(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  f.cpu_ticks = cpu_ticks_of(dir + "/stat");
  f.rss_kb = field_kb(dir + "/status", "VmRSS:");
  f.hwm_kb = field_kb(dir + "/status", "VmHWM:");
  f.threads = field_kb(dir + "/status", "Threads:");
  f.anon_kb = field_kb(dir + "/status", "RssAnon:");
  f.file_kb = field_kb(dir + "/status", "RssFile:");
  f.shmem_kb = field_kb(dir + "/status", "RssShmem:");
  f.pss_kb = field_kb(dir + "/smaps_rollup", "Pss:");
  return f;
}

int flood_android_port(int count, int window, const std::function<Bytes(int)>& datagram) {
  auto bound = kvd::net::UdpSocket::bind({kvd::net::IPV4_LOOPBACK, 0});
  auto* socket = bound.ok() ? &bound.value() : nullptr;
  if (!socket || !socket->set_receive_timeout(std::chrono::seconds(1)).ok()) {
    throw std::runtime_error("cannot open the phone's socket");
  }
  const kvd::net::Ipv4Endpoint to{kvd::net::IPV4_LOOPBACK, kvd::ANDROID_PORT};
  int sent = 0;
  int answered = 0;
  while (answered < count) {
    // With count 10 and window 4, datagrams 0 to 3 go out at once, then one more for each answer.
    // A failed send leaves sent unchanged, so the same datagram is tried again after the next
    // answer.
    for (; sent < count && sent - answered < window; ++sent) {
      if (!socket->send_to(datagram(sent), to).ok()) break;
    }
    std::array<std::uint8_t, 16> answer;
    if (kvd::net::datagram_of(socket->receive(answer)) == nullptr) {
      break;  // a second without answers
    }
    ++answered;
  }
  return answered;
}

}  // namespace kvd::testing
