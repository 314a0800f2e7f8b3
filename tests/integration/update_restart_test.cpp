// The whole update in a real process: a host program serving the page finds
// a newer signed build, installs it over its executable and execs it while a
// page is connected; the new build finds the single-instance port free and
// inherits no descriptor, and the page sees its connection close.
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

// Waits (a bounded while) for the peer to close the connection: true once a
// read sees its end or a reset.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char byte;
  for (;;) {
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    if (n < 0) return false;  // readable but nothing yet: not closed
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
  host.write_line("go");

  EXPECT_EQ(next_line(), "log: Update 1.2.0 available - downloading...");
  EXPECT_EQ(next_line(), "log: Update installed - restarting...");
  EXPECT_EQ(next_line(), "probe: started as " + executable + " --restarted");
  EXPECT_EQ(next_line(), "probe: inherited descriptors: none");
  EXPECT_EQ(next_line(), "probe: guard port free");

  // The new build is running (and waits for the test): the old image's page
  // connection and its listener are gone with it.
  EXPECT_TRUE(closed_by_peer(page.next_layer().native_handle(), 5s))
      << "the page's connection outlived the restart";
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
