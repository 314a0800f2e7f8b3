#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include "child_process.hpp"
#endif
#include "shell/page_assets.hpp"
#include "shell/page_server.hpp"

namespace kvd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The page server with recorded commands: "echo" answers with its arguments,
// "fail" is refused, "emit" makes the server emit the named event.
struct PageServer : ::testing::Test {
  PageServer() { start_server(); }

  // (Re)starts the server with `options`.
  void start_server() {
    server.reset();
    auto started = kvd::PageServer::start(
        {"<html><head></head><body><script>page()</script></body></html>", "\x89PNG-icon"},
        [this](std::string_view name, const json& args) -> CommandReply {
          std::lock_guard lock(mutex);
          calls.emplace_back(name);
          if (name == "echo") return {true, nlohmann::ordered_json(args), {}};
          return {false, nullptr, "command `" + std::string(name) + "` refused"};
        },
        options);
    if (started.ok()) {
      server = std::move(started).value();
    } else {
      ADD_FAILURE() << started.failure().description;
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string origin() const { return "http://" + host(); }

  http::response<http::string_body> get(const std::string& target, const std::string& host_header) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host_header);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // Opens the bridge socket; throws when the server refuses the handshake.
  std::unique_ptr<websocket::stream<tcp::socket>> open_bridge(
      asio::io_context& io, const std::string& token,
      const std::optional<std::string>& origin_header) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    ws->set_option(websocket::stream_base::decorator([origin_header](websocket::request_type& r) {
      if (origin_header) r.set(http::field::origin, *origin_header);
    }));
    ws->handshake(host(), "/bridge?token=" + token);
    return ws;
  }

  // Opens the bridge socket and waits for one command's answer: the server
  // reads commands only once the page is registered, so every event emitted
  // from then on is the page's.
  std::unique_ptr<websocket::stream<tcp::socket>> open_registered_bridge(asio::io_context& io) {
    auto ws = open_bridge(io, server->token(), origin());
    ws->write(asio::buffer(std::string(R"({"id":0,"cmd":"echo"})")));
    // The recent log, if any, comes first.
    EXPECT_EQ(read_until(*ws, [](const json& m) { return m.contains("id"); })["id"], 0);
    return ws;
  }

  static json read_json(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  // Reads until a message satisfying pred arrives; the events before it are skipped.
  template <class Pred>
  static json read_until(websocket::stream<tcp::socket>& ws, Pred pred) {
    for (;;) {
      json m = read_json(ws);
      if (pred(m)) return m;
    }
  }

  PageServerOptions options;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::shared_ptr<kvd::PageServer> server;
};

TEST_F(PageServer, ServesThePageWithTheBridgeScriptAndTheIconWithoutToken) {
  const auto page = get("/?token=" + server->token(), host());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_THAT(std::string(page[http::field::content_type]), HasSubstr("text/html"));
  EXPECT_LT(page.body().find("window.korvanda"), page.body().find("page()"));
  EXPECT_EQ(server->page_url(),
            "http://127.0.0.1:" + std::to_string(server->port()) + "/?token=" + server->token());

  const auto icon = get("/icon.png", host());
  EXPECT_EQ(icon.result(), http::status::ok);
  EXPECT_EQ(icon.body(), "\x89PNG-icon");
  EXPECT_EQ(icon[http::field::content_type], "image/png");
}

TEST_F(PageServer, RefusesWrongTokenHostAndUnknownPaths) {
  EXPECT_EQ(get("/", host()).result(), http::status::forbidden);
  EXPECT_EQ(get("/?token=" + std::string(32, '0'), host()).result(), http::status::forbidden);
  EXPECT_EQ(get("/?token=" + server->token(), "evil.example").result(), http::status::forbidden);
  EXPECT_EQ(
      get("/?token=" + server->token(), "localhost:" + std::to_string(server->port())).result(),
      http::status::forbidden);
  EXPECT_EQ(get("/secret.txt?token=" + server->token(), host()).result(), http::status::not_found);
}

TEST_F(PageServer, RefusesBridgeWithoutOwnOriginOrToken) {
  asio::io_context io;
  EXPECT_ANY_THROW(open_bridge(io, server->token(), std::nullopt));
  EXPECT_ANY_THROW(open_bridge(io, server->token(), "http://evil.example"));
  EXPECT_ANY_THROW(open_bridge(io, std::string(32, 'a'), origin()));
  EXPECT_NO_THROW(open_bridge(io, server->token(), origin()));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(calls.empty());
}

TEST_F(PageServer, CarriesCallsRepliesAndEvents) {
  asio::io_context io;
  auto ws = open_bridge(io, server->token(), origin());

  ws->write(asio::buffer(std::string(R"({"id":7,"cmd":"echo","args":{"b":1,"a":[2]},"x":0})")));
  EXPECT_EQ(read_json(*ws), json::parse(R"({"id":7,"ok":true,"result":{"a":[2],"b":1}})"));

  ws->write(asio::buffer(std::string(R"({"id":8,"cmd":"nope"})")));
  EXPECT_EQ(read_json(*ws), json::parse(R"({"id":8,"ok":false,"error":"command `nope` refused"})"));

  // Not a call: no answer; the next call is still answered.
  ws->write(asio::buffer(std::string("not json")));
  ws->write(asio::buffer(std::string(R"({"cmd":"echo"})")));
  ws->write(asio::buffer(std::string(R"({"id":9,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*ws), json::parse(R"({"id":9,"ok":true,"result":{}})"));

  server->emit("log", "\"hello <b>\"");
  server->emit("note", "[61,63,-50]");
  EXPECT_EQ(read_json(*ws), json::parse(R"({"event":"log","payload":"hello <b>"})"));
  EXPECT_EQ(read_json(*ws), json::parse(R"({"event":"note","payload":[61,63,-50]})"));
}

// A page that connects late (or reconnects) first gets the log lines it
// missed, the newest `replayed_log_lines` in order, then live events; other
// events are not replayed (the page asks for the status itself).
TEST_F(PageServer, APageThatComesLateGetsTheRecentLogFirst) {
  std::vector<std::string> emitted;
  const auto log = [&](const std::string& text) {
    emitted.push_back(text);
    server->emit("log", json(text).dump());
  };
  // The page has seen the last 200 lines, in order, before anything else.
  const auto expect_recent_log = [&](websocket::stream<tcp::socket>& ws) {
    for (std::size_t i = emitted.size() - 200; i < emitted.size(); ++i) {
      ASSERT_EQ(read_json(ws), json({{"event", "log"}, {"payload", emitted[i]}})) << i;
    }
  };

  server->emit("status", "{\"transpose\":0}");
  for (int i = 1; i <= 205; ++i) log("line " + std::to_string(i));
  server->emit("note", "[60,60,0]");

  asio::io_context io;
  auto late = open_bridge(io, server->token(), origin());
  expect_recent_log(*late);
  log("live");
  EXPECT_EQ(read_json(*late), json({{"event", "log"}, {"payload", "live"}}));
  late->close(websocket::close_code::normal);

  // A page that reconnects sees the lines of its first visit again, and the newer ones.
  log("after the first visit");
  auto again = open_bridge(io, server->token(), origin());
  expect_recent_log(*again);
  again->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
  EXPECT_EQ(read_json(*again)["id"], 1);
}

TEST_F(PageServer, ClosesTheBridgeOnAnOversizedFrame) {
  asio::io_context io;
  auto ws = open_bridge(io, server->token(), origin());
  const std::string big =
      R"({"id":1,"cmd":"echo","args":{"x":")" + std::string(70000, 'x') + "\"}}";
  ws->write(asio::buffer(big));
  beast::flat_buffer buffer;
  beast::error_code ec;
  ws->read(buffer, ec);
  EXPECT_TRUE(ec) << "the server answered an oversized frame";
  std::lock_guard lock(mutex);
  EXPECT_TRUE(calls.empty());
}

// A page that never reads must not hold up emission nor the other pages.
TEST_F(PageServer, StalledPageLosesEventsWithoutStallingEmitters) {
  asio::io_context io;
  auto stalled = open_registered_bridge(io);
  // Enough to fill the stalled page's socket buffers and its queue many times over.
  const std::string filler(200, 'x');
  for (int i = 0; i < 20000; ++i) {
    server->emit("log", "\"" + filler + std::to_string(i) + "\"");
    server->emit("status", "{\"n\":" + std::to_string(i) + "}");
  }

  auto live = open_bridge(io, server->token(), origin());
  live->write(asio::buffer(std::string(R"({"id":1,"cmd":"echo"})")));
  // After the recent log lines, which every new page gets first.
  EXPECT_EQ(read_until(*live, [](const json& m) { return m.contains("id"); })["ok"], true);
  server->emit("note", "[1,2,0]");
  EXPECT_EQ(read_json(*live), json::parse(R"({"event":"note","payload":[1,2,0]})"));
}

// Before the program is replaced, its last events must have left for the
// page: once flush returns they are in the page's connection, and the server
// may go at once (as the process does on a restart) without losing them.
TEST_F(PageServer, FlushReturnsOnceEveryEventIsWrittenToThePages) {
  EXPECT_TRUE(server->flush(std::chrono::milliseconds(0))) << "no page: nothing to wait for";

  asio::io_context io;
  auto page = open_registered_bridge(io);
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back("last line " + std::to_string(i));
    server->emit("log", json(sent.back()).dump());
  }

  ASSERT_TRUE(server->flush(std::chrono::seconds(10)));
  server.reset();

  std::vector<std::string> received;
  for (;;) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    page->read(buffer, ec);
    if (ec) break;
    received.push_back(json::parse(beast::buffers_to_string(buffer.data()))["payload"]);
  }
  EXPECT_EQ(received, sent);
}

TEST_F(PageServer, FlushGivesUpOnAStalledPageAtItsLimit) {
  asio::io_context io;
  auto stalled = open_registered_bridge(io);
  // A full queue alone is more than the unread socket buffers can take (at
  // most a few MiB each way): the queue cannot empty.
  const std::string pad(64 * 1024, 'p');
  for (int i = 0; i < 1000; ++i) server->emit("log", "\"" + pad + std::to_string(i) + "\"");

  EXPECT_FALSE(server->flush(std::chrono::milliseconds(50)));
  // A page that goes away has nothing left to wait for.
  stalled->next_layer().close();
  EXPECT_TRUE(server->flush(std::chrono::seconds(10)));
}

TEST_F(PageServer, StatusEventsAreCoalescedForASlowPage) {
  asio::io_context io;
  auto slow = open_registered_bridge(io);
  // Snapshots big enough that the unread socket fills up and later ones must wait.
  const std::string pad(10000, 'p');
  for (int i = 0; i < 5000; ++i) {
    server->emit("status", "{\"pad\":\"" + pad + "\",\"n\":" + std::to_string(i) + "}");
  }
  server->emit("log", "\"end\"");

  int statuses = 0;
  json newest;
  read_until(*slow, [&](const json& m) {
    if (m["event"] == "status") {
      ++statuses;
      newest = m["payload"];
    }
    return m["event"] == "log";
  });
  EXPECT_EQ(newest["n"], 4999) << "the newest status must survive coalescing";
  EXPECT_LT(statuses, 5000) << "waiting statuses were not coalesced";
}

TEST(PageServerStart, ReportsABusyPort) {
  auto first = kvd::PageServer::start({}, nullptr, {});
  ASSERT_TRUE(first.ok()) << first.failure().description;
  PageServerOptions same;
  same.port = first.value()->port();
  auto second = kvd::PageServer::start({}, nullptr, same);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.failure().description, HasSubstr("page server"));
}

// The connection cap, close-on-exec and the flood: watched through POSIX
// sockets, descriptor limits and a child process of the page server.
#ifndef _WIN32

// A plain connection that sends nothing, as a stray client holds it.
std::unique_ptr<tcp::socket> connect_idle(asio::io_context& io, std::uint16_t port) {
  auto socket = std::make_unique<tcp::socket>(io);
  socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Whether the server closed the connection within a bounded wait.
bool closed_by_server(tcp::socket& socket, std::chrono::milliseconds limit) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// At the cap, a newcomer takes the place of the oldest connection that is not
// a page; pages keep theirs, and when every place holds a page the newcomer is
// the one turned away.
TEST_F(PageServer, AtTheCapTheOldestConnectionThatIsNotAPageMakesRoom) {
  options.max_connections = 3;
  start_server();
  asio::io_context io;
  auto first_page = open_registered_bridge(io);
  auto idle_1 = connect_idle(io, server->port());
  auto idle_2 = connect_idle(io, server->port());

  auto idle_3 = connect_idle(io, server->port());
  EXPECT_TRUE(closed_by_server(*idle_1, std::chrono::seconds(5)));
  EXPECT_FALSE(closed_by_server(*idle_2, std::chrono::milliseconds(0)));

  auto second_page = open_registered_bridge(io);
  EXPECT_TRUE(closed_by_server(*idle_2, std::chrono::seconds(5)));
  auto third_page = open_registered_bridge(io);
  EXPECT_TRUE(closed_by_server(*idle_3, std::chrono::seconds(5)));

  auto turned_away = connect_idle(io, server->port());
  EXPECT_TRUE(closed_by_server(*turned_away, std::chrono::seconds(5)));
  server->emit("note", "[1,2,0]");
  for (auto* page : {first_page.get(), second_page.get(), third_page.get()}) {
    EXPECT_EQ(read_json(*page), json::parse(R"({"event":"note","payload":[1,2,0]})"));
  }
}

// A program started from this process (a restart after an update among
// them) inherits none of the server's sockets: the listener and every
// connection it accepted are close-on-exec from the start.
TEST_F(PageServer, ItsListenerAndConnectionsAreCloseOnExec) {
  asio::io_context io;
  auto page = open_registered_bridge(io);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != server->port()) {
      continue;
    }
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 2) << "the listener and the page's connection";
}

// A stray local client floods the page port with idle connections while the
// server runs under a low descriptor limit (page_host: the server alone in a
// process of its own). The musician's page (the one with the token) still
// connects and gets its events, also when the flood goes on after it
// connected, and the accept loop never spins: every failed accept that frees
// nothing is followed by a wait (RETRY_MS here), so over any stretch of time
// the attempts are bounded by its length.
class PageFloodTest : public ::testing::Test {
 protected:
  static constexpr int RETRY_MS = 50;
  static constexpr int STRAYS = 200;

  struct Counts {
    unsigned long long accepted = 0;
    unsigned long long failed = 0;
    long long at_ms = 0;
  };

  // Whether a server out of descriptors can be watched in this build: UBSan
  // checks a vptr by probing the memory through a pipe, which such a process
  // cannot make, so it would report every virtual call. Those cases run in
  // the other builds.
  static constexpr bool OUT_OF_DESCRIPTORS_WATCHABLE =
#if defined(KVD_UBSAN_NEEDS_DESCRIPTORS)
      false;
#else
      true;
#endif

  // descriptor_limit: a number, or "full" for no descriptor left once the
  // server runs.
  void start(const std::string& descriptor_limit) {
    host.emplace(
        std::vector<std::string>{KVD_PAGE_HOST, descriptor_limit, std::to_string(RETRY_MS)});
    std::istringstream line(host->read_line("page ", std::chrono::seconds(10)).value_or(""));
    ASSERT_TRUE(line >> port >> token);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
  }

  Counts counts() {
    host->write_line("count");
    std::istringstream line(host->read_line("count ", std::chrono::seconds(5)).value_or(""));
    Counts c;
    line >> c.accepted >> c.failed >> c.at_ms;
    return c;
  }

  // Waits (a bounded while) until the counts satisfy `done`; false when they
  // do not get there.
  template <class Done>
  bool counts_reach(Done done) {
    for (int i = 0; i < 250; ++i) {
      if (done(counts())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool accepted_at_least(unsigned long long n) {
    return counts_reach([n](const Counts& c) { return c.accepted >= n; });
  }

  // Accept attempts over a stretch with nothing new connecting: at most one
  // per retry delay, and none at all from a server with nothing to retry.
  void expect_no_spinning(const char* when) {
    const Counts before = counts();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Counts after = counts();
    const auto attempts = after.accepted + after.failed - before.accepted - before.failed;
    EXPECT_LE(attempts,
              static_cast<unsigned long long>((after.at_ms - before.at_ms) / RETRY_MS + 1))
        << when << ": the accept loop spins (" << after.failed - before.failed << " failed)";
  }

  void open_strays(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      strays.push_back(fd);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
          << std::strerror(errno);
    }
  }

  // The page's WebSocket, by hand so that every wait is bounded: -1 when the
  // handshake is not answered with 101 in time.
  int connect_page() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    const std::string host_port = "127.0.0.1:" + std::to_string(port);
    const std::string request = "GET /bridge?token=" + token + " HTTP/1.1\r\nHost: " + host_port +
                                "\r\nOrigin: http://" + host_port +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        received_until(fd, "\r\n\r\n").rfind("HTTP/1.1 101", 0) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Asks the server for an event and says whether the page received it.
  bool page_gets_an_event(int page) {
    host->write_line("emit");
    return received_until(page, "to the page").find("to the page") != std::string::npos;
  }

  // What arrives on fd until `wanted` is among it, or 5 s pass, or it closes.
  static std::string received_until(int fd, const std::string& wanted) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.find(wanted) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  void TearDown() override {
    for (const int fd : strays) ::close(fd);
  }

  std::optional<testing::ChildProcess> host;
  unsigned port = 0;
  std::string token;
  sockaddr_in address{};
  std::vector<int> strays;
};

struct FloodCase {
  const char* name;
  int descriptor_limit;
  bool limit_is_reached;  // below what the connection cap needs
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class PageFlood : public PageFloodTest, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(PageFlood, ThePageConnectsAndGetsEventsAndTheAcceptLoopDoesNotSpin) {
  if (GetParam().limit_is_reached && !OUT_OF_DESCRIPTORS_WATCHABLE) {
    GTEST_SKIP() << "UBSan's vptr check needs descriptors";
  }
  start(std::to_string(GetParam().descriptor_limit));
  open_strays(STRAYS);
  EXPECT_TRUE(accepted_at_least(STRAYS)) << "the server stopped taking connections";
  expect_no_spinning("after the first flood");

  const int page = connect_page();
  ASSERT_GE(page, 0) << "the page could not connect";
  // More strays after the page connected: the page keeps its place.
  open_strays(STRAYS);
  EXPECT_TRUE(accepted_at_least(2 * STRAYS + 1)) << "the server stopped taking connections";
  EXPECT_TRUE(page_gets_an_event(page)) << "the page lost its connection or its event";
  expect_no_spinning("after the second flood");
  ::close(page);

  const Counts end = counts();
  if (GetParam().limit_is_reached) {
    EXPECT_GT(end.failed, 0u) << "the descriptor limit was never reached";
  } else {
    EXPECT_EQ(end.failed, 0u) << "the cap should keep the server under its descriptor limit";
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, PageFlood,
                         ::testing::Values(FloodCase{"CapBelowTheDescriptorLimit", 64, false},
                                           FloodCase{"DescriptorLimitBelowTheCap", 20, true}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) {
                           return info.param.name;
                         });

// With no descriptor left and no connection of its own to give up, the server
// waits between attempts; once descriptors are free again it takes the page.
TEST_F(PageFloodTest, WithNoDescriptorLeftTheServerWaitsAndThenTakesThePage) {
  if (!OUT_OF_DESCRIPTORS_WATCHABLE) GTEST_SKIP() << "UBSan's vptr check needs descriptors";
  start("full");
  open_strays(5);
  EXPECT_TRUE(counts_reach([](const Counts& c) { return c.failed >= 2; }))
      << "the server never tried to accept";
  expect_no_spinning("with no descriptor left");
  EXPECT_EQ(counts().accepted, 0u);

  host->write_line("raise");
  const int page = connect_page();
  ASSERT_GE(page, 0) << "the page could not connect once descriptors were free";
  EXPECT_TRUE(page_gets_an_event(page));
  ::close(page);
}

#endif  // _WIN32

TEST(PageAssetsBuiltIn, AreTheUiFilesByteForByte) {
  const PageAssets assets = embedded_page_assets();
  auto read = [](const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    std::string bytes;
    if (!f) return bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
  };
  EXPECT_EQ(assets.index_html, read(KVD_SOURCE_DIR "/ui/index.html"));
  EXPECT_EQ(assets.icon_png, read(KVD_SOURCE_DIR "/ui/icon.png"));
  EXPECT_EQ(assets.icon_png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace kvd
