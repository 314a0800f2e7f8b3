// The phone page's listener over real sockets: what it serves and every way
// it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_registry.hpp"
#include "app/phone_page.hpp"
#include "qr_tools.hpp"
#include "shell/page_server.hpp"

namespace kvd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using ::testing::HasSubstr;
using Socket = websocket::stream<tcp::socket>;

// Both keys have 32 digits and differ at every position. OLD_KEY reaches the page only through
// start(), and NEW_KEY only through make_key, so the key found in a URL, a QR code or the saved
// settings tells whether new_key() has run.
constexpr const char* OLD_KEY = "00112233445566778899aabbccddeeff";
constexpr const char* NEW_KEY = "ffeeddccbbaa99887766554433221100";

// The window's side: the events the phone page sends it.
class RecordedWindow final : public EventEmitter {
 public:
  // Events other than "phone_page" are dropped but still reported as delivered. The payload is
  // parsed here, so one that isn't valid JSON throws inside the page's call.
  bool emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (event == "phone_page") records_.push_back(json::parse(payload));
    return true;
  }
  // Returns a copy taken under the lock, so a test can look through it while more events arrive.
  // In records().back() that copy lives only to the end of the statement, and at least one event
  // must have been recorded.
  std::vector<json> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<json> records_;
};

struct PhonePageTest : ::testing::Test {
  PhonePageTest() {
    PhonePageOptions options;
    // Hands out a copy under the mutex, so a test can swap the list while the page is running.
    options.addresses = [this] {
      std::lock_guard lock(addresses_mutex);
      return addresses;
    };
    options.address_interval = std::chrono::milliseconds(0);  // the tests ask again themselves
    // Keeps each save in order, so saved.back() is the latest state the page wanted stored.
    options.save = [this](const PhonePageSettings& s) { saved.push_back(s); };
    // A fixed key makes the URL after new_key() predictable; a second new_key() in one test would
    // give the same key again.
    options.make_key = []() -> Result<std::string> { return std::string(NEW_KEY); };
    options.page_html = "<!doctype html><title>phone</title>";
    page = std::make_shared<PhonePage>(window, registry, std::move(options));
    page->start({true, OLD_KEY});
  }

  // Asks the page for its port on every call, so it stays right after the listener restarts on
  // another one. It serves as both the default Host header and the default Origin.
  std::string host() const { return "127.0.0.1:" + std::to_string(page->port()); }

  // One GET; nullopt when the connection is refused.
  std::optional<http::response<http::string_body>> get(const std::string& target,
                                                       std::optional<std::string> host_header = {},
                                                       std::uint16_t port = 0) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    beast::error_code ec;
    // Port 0 stands for the page's current port; a test that has turned the page off passes the
    // port it noted earlier. Only a failed connect gives nullopt: the write and read below throw
    // on error, so a connection dropped midway isn't mistaken for a refusal.
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port ? port : page->port()),
                   ec);
    if (ec) return std::nullopt;
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host_header.value_or(host()));
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return res;
  }

  // A phone's socket; throws when the handshake is refused.
  std::unique_ptr<Socket> open_phone(asio::io_context& io, const std::string& key,
                                     std::optional<std::string> origin = {}) {
    // The socket belongs to the caller's io, which must outlive it; the tests declare io first for
    // that reason.
    auto ws = std::make_unique<Socket>(io);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), page->port()));
    const std::string own = "http://" + host();
    // The decorator edits the upgrade request just before it is sent. It holds its own copy of the
    // origin because the stream keeps the decorator after this function's locals are gone.
    ws->set_option(websocket::stream_base::decorator(
        [o = origin.value_or(own)](websocket::request_type& r) { r.set(http::field::origin, o); }));
    // This overload throws on any answer but a completed upgrade, and the socket is then destroyed
    // along with the unique_ptr.
    ws->handshake(host(), "/phone/" + key + "/ws");
    return ws;
  }

  // The next message, or nullopt when the socket closed or stayed quiet for
  // a second (the tests below count answers).
  static std::optional<json> next(Socket& ws) {
    // The executor only knows its general execution context. The cast holds because every Socket
    // here is built on an io_context.
    auto& io = static_cast<asio::io_context&>(ws.get_executor().context());
    beast::flat_buffer buffer;
    std::optional<beast::error_code> done;
    ws.async_read(buffer, [&done](beast::error_code ec, std::size_t) { done = ec; });
    // An io_context that has run out of work stays stopped, and without the restart run_for would
    // return at once on the second call.
    io.restart();
    io.run_for(std::chrono::seconds(1));
    if (!done) {
      beast::error_code ignored;
      // The pending read still refers to buffer and done, which are locals. Cancelling it and
      // running io until the handler has finished keeps it from writing to them after the return.
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
      return std::nullopt;
    }
    // A closed socket and a quiet one look the same to the caller; a test that must tell them
    // apart also checks is_open(), as the oversized frame test does.
    if (*done) return std::nullopt;
    return json::parse(beast::buffers_to_string(buffer.data()));
  }

  std::mutex addresses_mutex;
  std::vector<std::string> addresses{"127.0.0.1"};
  std::shared_ptr<RecordedWindow> window = std::make_shared<RecordedWindow>();
  EngineRegistry registry;  // no engine: a phone's commands answer "not ready yet"
  std::vector<PhonePageSettings> saved;
  // Declared last, so the fixture lets go of the page before the registry, the saved settings and
  // the addresses its callbacks use.
  std::shared_ptr<PhonePage> page;
};

TEST_F(PhonePageTest, ServesItsPageAtTheKeyWithARestrictivePolicy) {
  // Needs that port to be free on the machine. The URL expected below spells out 9210, so a change
  // to the constant has to be made there too.
  EXPECT_EQ(page->port(), PHONE_PAGE_PORT);
  const auto res = get(std::string("/phone/") + OLD_KEY);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
  EXPECT_EQ(res->body(), "<!doctype html><title>phone</title>");
  EXPECT_THAT(std::string((*res)["Content-Security-Policy"]), HasSubstr("default-src 'none'"));
  EXPECT_THAT(std::string((*res)["Content-Security-Policy"]), HasSubstr("connect-src 'self'"));
  json record = page->record();
  ASSERT_TRUE(record.contains("qr"));
  record.erase("qr");  // read by a decoder in the next test
  // Compares the whole record, so an added or missing field fails here as well as a wrong value.
  EXPECT_EQ(record, json::parse(R"({"on":true,"urls":["http://127.0.0.1:9210/phone/)" +
                                std::string(OLD_KEY) + R"("],"phones":0})"));
}

TEST_F(PhonePageTest, EachAddressHasItsQrCodeInTheRecordAndTheEvent) {
  // Two addresses (all of 127.0.0.0/8 is this namespace's own), so the
  // codes' order shows.
  addresses = {"127.0.0.1", "127.0.0.2"};
  // The constructor started the page with one address; turning it off and on makes it ask for the
  // list again.
  page->set_on(false);
  page->set_on(true);
  const std::string port = std::to_string(page->port());
  const std::vector<std::string> urls = {"http://127.0.0.1:" + port + "/phone/" + OLD_KEY,
                                         "http://127.0.0.2:" + port + "/phone/" + OLD_KEY};
  const json record = page->record();
  ASSERT_EQ(record["urls"], json(urls));
  ASSERT_EQ(record["qr"].size(), urls.size());
  EXPECT_EQ(window->records().back()["qr"], record["qr"]);
  // Comes after the checks on count and event, so those still run on a machine without a decoder.
  // Everything below is skipped there, the new key's codes included.
  if (const auto missing = testing::qr_decoder_missing()) GTEST_SKIP() << *missing;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const auto rows = record["qr"][i].get<std::vector<std::string>>();
    EXPECT_EQ(testing::read_qr_code(rows), urls[i]) << urls[i];
  }
  // A new key: new codes.
  ASSERT_TRUE(page->new_key());
  // The second address is the one decoded, which shows that the renewal reaches past the first
  // code.
  const json renewed = page->record();
  ASSERT_EQ(renewed["qr"].size(), urls.size());
  EXPECT_EQ(testing::read_qr_code(renewed["qr"][1].get<std::vector<std::string>>()),
            "http://127.0.0.2:" + std::to_string(page->port()) + "/phone/" + NEW_KEY);
}

TEST_F(PhonePageTest, RefusesEveryRequestButTheCurrentKeysWithA404) {
  // A real desktop server supplies a token that is valid elsewhere, which tests more than a
  // made-up string would.
  PageServerOptions desktop_options;
  auto desktop = kvd::PageServer::start({"<html></html>", ""}, nullptr, desktop_options);
  ASSERT_TRUE(desktop.ok());
  const std::string desktop_token = desktop.value()->token();
  struct Case {
    std::string target;
    std::optional<std::string> host;
  };
  // An empty host means get() sends the correct one, so those cases fail on the target alone,
  // while the two with a host have a correct target and fail on the host alone.
  const Case cases[] = {
      {"/phone/" + std::string(32, '0'), {}},                // a wrong key
      {"/phone/" + std::string(OLD_KEY).substr(0, 31), {}},  // a key cut short
      {"/phone/" + desktop_token, {}},                       // the desktop page's token
      {"/?token=" + desktop_token, {}},
      {"/phone/" + std::string(OLD_KEY) + "/ws", {}},  // the socket path without an upgrade
      {"/phone/" + std::string(OLD_KEY), "evil.example:9210"},  // a wrong Host
      {"/phone/" + std::string(OLD_KEY), "localhost:9210"},
      {"/", {}},
      {"/icon.png", {}},
  };
  for (const Case& c : cases) {
    const auto res = get(c.target, c.host);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->result(), http::status::not_found) << c.target;
    // Status and body are the same in every case, so the answer doesn't reveal which part was
    // wrong.
    EXPECT_EQ(res->body(), "not found\n") << c.target;
  }
  // And the phone key means nothing to the desktop page's server.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), desktop.value()->port()));
  http::request<http::empty_body> req(http::verb::get, std::string("/?token=") + OLD_KEY, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(desktop.value()->port()));
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  // The desktop server turns down a wrong token with 403, where the phone page says 404.
  EXPECT_EQ(res.result(), http::status::forbidden);
}

TEST_F(PhonePageTest, ASocketNeedsTheKeyAndThePagesOwnOrigin) {
  asio::io_context io;
  // The key has the right length but the wrong digits; the next two calls have the right key and a
  // foreign origin. The localhost origin names the right port, yet is refused because the page
  // goes by 127.0.0.1. The last call succeeds, which pins the earlier failures on the key or the
  // origin.
  EXPECT_ANY_THROW(open_phone(io, std::string(32, 'a')));
  EXPECT_ANY_THROW(open_phone(io, OLD_KEY, "http://evil.example"));
  EXPECT_ANY_THROW(open_phone(io, OLD_KEY, "http://localhost:9210"));
  EXPECT_NO_THROW(open_phone(io, OLD_KEY));
}

TEST_F(PhonePageTest, ANinthPhoneIsTurnedAwayAndThePhonesAreCounted) {
  asio::io_context io;
  std::vector<std::unique_ptr<Socket>> phones;
  for (std::size_t i = 0; i < MAX_PHONES; ++i) phones.push_back(open_phone(io, OLD_KEY));
  // Each phone answers once it is in, so every one is counted by now.
  for (auto& phone : phones) {
    // With no engine the answer is only an error, but any answer proves the page has taken the
    // phone in.
    phone->write(asio::buffer(std::string(R"({"id":1,"cmd":"get_state"})")));
    EXPECT_TRUE(next(*phone));
  }
  EXPECT_EQ(page->record()["phones"], MAX_PHONES);
  EXPECT_ANY_THROW(open_phone(io, OLD_KEY));
  // The latest event still shows the full count, so the refused phone was never added.
  EXPECT_EQ(window->records().back()["phones"], MAX_PHONES);
}

TEST_F(PhonePageTest, AFloodIsCutToTheRateAndTheDesktopPageKeepsWorking) {
  auto desktop = kvd::PageServer::start({"<html></html>", ""},
                                        [](std::string_view, const json&) {
                                          // Answers every command alike, so the desktop check
                                          // below depends only on the server being responsive.
                                          return CommandReply{true, "pong", {}};
                                        },
                                        {});
  ASSERT_TRUE(desktop.ok());
  asio::io_context io;
  auto phone = open_phone(io, OLD_KEY);
  // All the requests are sent before any answer is read, so they arrive as one burst. Their number
  // must stay above twice the rate, or the upper bound below would hold without any cutting.
  for (int i = 0; i < 200; ++i) {
    phone->write(asio::buffer(R"({"id":)" + std::to_string(i) + R"(,"cmd":"get_state"})"));
  }
  int answers = 0;
  // Messages without an id are not answers to a call and are not counted. The loop ends once the
  // phone has been quiet for a second or is closed.
  while (const auto m = next(*phone)) {
    if (m->contains("id")) ++answers;
  }
  EXPECT_GE(answers, static_cast<int>(PHONE_CALLS_PER_SECOND));
  // A burst that straddles the turn of a second can draw on two seconds' allowance, hence the
  // factor of two.
  EXPECT_LE(answers, static_cast<int>(2 * PHONE_CALLS_PER_SECOND));  // a second may pass
  // The desktop page answers meanwhile.
  Socket ws(io);
  ws.next_layer().connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), desktop.value()->port()));
  const std::string desktop_host = "127.0.0.1:" + std::to_string(desktop.value()->port());
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(http::field::origin, "http://" + desktop_host); }));
  ws.handshake(desktop_host, "/bridge?token=" + desktop.value()->token());
  ws.write(asio::buffer(std::string(R"({"id":5,"cmd":"ping"})")));
  const auto reply = next(ws);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], "pong");
}

TEST_F(PhonePageTest, AnOversizedFrameClosesThePhone) {
  asio::io_context io;
  auto phone = open_phone(io, OLD_KEY);
  // The wrapper adds 42 characters to the 4096 of filling, so the message is 4138 bytes long. It
  // is otherwise a well-formed command, which leaves size as the reason for refusal.
  const std::string big =
      R"({"id":1,"cmd":"get_state","args":{"x":")" + std::string(4096, 'x') + R"("}})";
  beast::error_code ec;
  // The page may close the connection while this is still being written. Taking the error code
  // keeps that from throwing, and the outcome is judged by the read that follows.
  phone->write(asio::buffer(big), ec);
  EXPECT_FALSE(next(*phone));
  // Rules out the other meaning of an empty next(), a phone that is still connected but silent.
  EXPECT_EQ(phone->is_open(), false);
}

TEST_F(PhonePageTest, ANewKeyEndsTheOldOnesPhonesAndPage) {
  asio::io_context io;
  auto phone = open_phone(io, OLD_KEY);
  ASSERT_TRUE(page->new_key());
  EXPECT_FALSE(next(*phone));  // closed
  const auto old_page = get(std::string("/phone/") + OLD_KEY);
  // The connection itself must succeed: the old key gets a 404 from a running listener, not a
  // refused connection.
  ASSERT_TRUE(old_page);
  EXPECT_EQ(old_page->result(), http::status::not_found);
  const auto new_page = get(std::string("/phone/") + NEW_KEY);
  ASSERT_TRUE(new_page);
  EXPECT_EQ(new_page->result(), http::status::ok);
  // The new key is saved together with the on state, so changing the key doesn't switch the page
  // off.
  EXPECT_EQ(saved.back(), (PhonePageSettings{true, NEW_KEY}));
  EXPECT_EQ(page->record()["urls"][0], "http://127.0.0.1:9210/phone/" + std::string(NEW_KEY));
}

TEST_F(PhonePageTest, OffNothingListens) {
  // Noted while the page is on, so the later attempt goes to the very port that was listening.
  const std::uint16_t port = page->port();
  page->set_on(false);
  EXPECT_FALSE(get(std::string("/phone/") + OLD_KEY, {}, port));  // connection refused
  EXPECT_EQ(saved.back(), (PhonePageSettings{false, OLD_KEY}));
  // Off, the lists are present but empty, and the event has the same four fields as when the page
  // is on.
  EXPECT_EQ(window->records().back(), json::parse(R"({"on":false,"urls":[],"phones":0,"qr":[]})"));
  page->set_on(true);
  // The old key works again, so turning the page off doesn't discard it.
  const auto res = get(std::string("/phone/") + OLD_KEY);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result(), http::status::ok);
}

TEST_F(PhonePageTest, ATakenPortGivesTheNextOne) {
  // The page holds the port itself at this point and has to release it before the squatter can
  // bind it.
  page->set_on(false);
  asio::io_context io;
  // Binds and listens at once, and stays alive to the end of the test, so the port is still taken
  // when the page comes back on.
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), PHONE_PAGE_PORT));
  page->set_on(true);
  EXPECT_EQ(page->port(), PHONE_PAGE_PORT + 1);
}

// A computer that joins another network gets another address: asked again,
// the listener moves there, the window gets the new address, and nothing
// listens on the old one.
TEST_F(PhonePageTest, AnAddressThatChangesMovesTheListener) {
  // The list equals the one the page started with, so false here means the listener was left
  // alone.
  EXPECT_FALSE(page->recheck_addresses());  // nothing changed
  {
    // The lock ends with this block, before recheck_addresses(). The page's address callback takes
    // the same mutex, and a std::mutex can't be locked twice by one thread.
    std::lock_guard lock(addresses_mutex);
    addresses = {"127.0.0.2"};
  }
  ASSERT_TRUE(page->recheck_addresses());
  // Read after the move, in case the listener came up on a different port.
  const std::string moved = "127.0.0.2:" + std::to_string(page->port());
  EXPECT_EQ(page->record()["urls"],
            json::array({"http://" + moved + "/phone/" + std::string(OLD_KEY)}));
  EXPECT_EQ(window->records().back()["urls"], page->record()["urls"]);

  // Written out by hand because get() connects only to 127.0.0.1.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.2"), page->port()));
  http::request<http::empty_body> req(http::verb::get, std::string("/phone/") + OLD_KEY, 11);
  req.set(http::field::host, moved);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_FALSE(get(std::string("/phone/") + OLD_KEY));  // 127.0.0.1: refused

  // Off, a change of address starts nothing.
  page->set_on(false);
  {
    std::lock_guard lock(addresses_mutex);
    addresses = {"127.0.0.1"};
  }
  // The list differs from the one last served, yet the result is false: it reports whether the
  // listener moved, not whether the addresses changed.
  EXPECT_FALSE(page->recheck_addresses());
  EXPECT_FALSE(get(std::string("/phone/") + OLD_KEY));
}

}  // namespace
}  // namespace kvd
