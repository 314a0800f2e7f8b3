// The whole update in a real process: a host program serving the page finds
// a newer signed build, installs it over its executable and execs it while a
// page is connected; the page hears the last lines before its connection
// closes, the new build finds the single-instance port free and inherits no
// descriptor.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "https_test_server.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"
#include "test_pki.hpp"
#include "update/update_settings.hpp"

namespace kvd {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::base64;
using testing::read_file;
using testing::write_file;

// Reads the page's messages until the peer closes the connection, waiting at
// most limit for each: the log lines that came, and whether it closed.
struct PageEnd {
  std::vector<std::string> log;
  bool closed = false;
};
PageEnd read_until_closed(websocket::stream<tcp::socket>& page, std::chrono::milliseconds limit) {
  PageEnd end;
  for (;;) {
    // A closed connection stays readable; a message may wait in the stream's
    // own buffer, and is read then too.
    pollfd p{page.next_layer().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return end;
    boost::beast::flat_buffer frame;
    boost::system::error_code error;
    page.read(frame, error);
    if (error) {
      end.closed = true;
      return end;
    }
    const auto message = nlohmann::json::parse(boost::beast::buffers_to_string(frame.data()));
    if (message.value("event", "") == "log") end.log.push_back(message["payload"]);
  }
}

TEST(UpdateRestart, NewBuildIsStartedInPlaceWithTheGuardReleasedAndThePageClosed) {
  testing::TempDir keys;
  testing::TempDir app_dir;
  const auto pki = testing::make_test_pki(keys.path().string());
  const testing::MinisignTool publisher(keys.path().string(), "publisher");
  testing::HttpsTestServer server(pki);

  const std::string executable = app_dir / "korvanda";
  write_file(executable, "#!/bin/sh\necho old build\n", true);
  const std::string package = read_file(KVD_RESTART_PROBE);  // the "new build"
  const std::string package_file = keys / "korvanda-1.2.0";
  write_file(package_file, package);
  const nlohmann::json manifest = {{"version", "1.2.0"},
                                   {"platforms",
                                    {{update_target(),
                                      {{"url", server.url("/downloads/korvanda-1.2.0")},
                                       {"signature", base64(publisher.sign(package_file))}}}}}};
  server.set("/downloads/korvanda-latest.json", {200, manifest.dump()});
  server.set("/downloads/korvanda-1.2.0", {200, package});

  testing::ChildProcess host({KVD_UPDATE_HOST, server.url("/downloads/korvanda-latest.json"),
                              publisher.public_key_base64(), pki.ca_file, executable});
  const auto next_line = [&host] { return host.read_line("", 30s).value_or("(no line)"); };
  ASSERT_EQ(next_line(), "host: guard held");
  std::istringstream page_line(host.read_line("host: page ", 10s).value_or(""));
  unsigned port = 0;
  std::string token;
  ASSERT_TRUE(page_line >> port >> token);

  // The page is connected, as the window's page is while the program runs.
  asio::io_context io;
  websocket::stream<tcp::socket> page(io);
  const tcp::endpoint page_endpoint(asio::ip::make_address("127.0.0.1"),
                                    static_cast<std::uint16_t>(port));
  page.next_layer().connect(page_endpoint);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  page.set_option(websocket::stream_base::decorator(
      [&origin](websocket::request_type& r) { r.set(boost::beast::http::field::origin, origin); }));
  page.handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token);
  // Keeps the page server's thread busy until just after the restart is
  // announced: the last lines leave late, and the restart has to wait for them.
  page.write(asio::buffer(std::string(R"({"id":1,"cmd":"hold"})")));
  host.write_line("go");

  EXPECT_EQ(next_line(), "log: Update 1.2.0 available - downloading...");
  EXPECT_EQ(next_line(), "log: Update installed - restarting...");
  EXPECT_EQ(next_line(), "probe: started as " + executable + " --restarted");
  EXPECT_EQ(next_line(), "probe: inherited descriptors: none");
  EXPECT_EQ(next_line(), "probe: guard port free");

  // The new build is running (and waits for the test): the old image's page
  // connection and its listener are gone with it, and the page got every line
  // the old one said before it went.
  const PageEnd end = read_until_closed(page, 5s);
  EXPECT_TRUE(end.closed) << "the page's connection outlived the restart";
  EXPECT_EQ(end.log, (std::vector<std::string>{"Update 1.2.0 available - downloading...",
                                               "Update installed - restarting..."}));
  tcp::socket again(io);
  boost::system::error_code ec;
  again.connect(page_endpoint, ec);
  EXPECT_EQ(ec, asio::error::connection_refused) << "the old page port still listens";

  host.write_line("done");
  const int status = host.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(executable), package);
}

}  // namespace
}  // namespace kvd
