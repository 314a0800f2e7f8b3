#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <mutex>

#include "shell/page_assets.hpp"
#include "shell/page_bridge.hpp"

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
  PageServer() {
    std::string error;
    server = PageBridge::start(
        {"<html><head></head><body><script>page()</script></body></html>", "\x89PNG-icon"},
        [this](std::string_view name, const json& args) -> CommandReply {
          std::lock_guard lock(mutex);
          calls.emplace_back(name);
          if (name == "echo") return {true, nlohmann::ordered_json(args), {}};
          return {false, nullptr, "command `" + std::string(name) + "` refused"};
        },
        options, &error);
    if (!server) ADD_FAILURE() << error;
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

  PageBridgeOptions options;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::shared_ptr<PageBridge> server;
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
  std::string error;
  auto first = PageBridge::start({}, nullptr, {}, &error);
  ASSERT_TRUE(first) << error;
  PageBridgeOptions same;
  same.port = first->port();
  auto second = PageBridge::start({}, nullptr, same, &error);
  EXPECT_FALSE(second);
  EXPECT_THAT(error, HasSubstr("page server"));
}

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
