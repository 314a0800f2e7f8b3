// Watches the program through its page server, as the window's page does, for
// the sequencer tests (tests/alsa-vm).
//
//   page_peer URL   URL: the page address the program prints
//                   ("http://127.0.0.1:PORT/?token=TOKEN")
// Sends get_status once, then prints every message from the program (the
// recent log, the answer, then "status", "log" and "note" events) as one JSON
// line each, until the program goes away.
// Boost 1.74's asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <regex>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  const std::regex page_url(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
  std::smatch parts;
  const std::string url = argc == 2 ? argv[1] : "";
  if (!std::regex_match(url, parts, page_url)) {
    std::fprintf(stderr, "usage: page_peer http://127.0.0.1:PORT/?token=TOKEN\n");
    return 2;
  }
  const std::string host = "127.0.0.1:" + parts[1].str();
  try {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                          static_cast<unsigned short>(std::stoi(parts[1].str()))));
    ws.set_option(websocket::stream_base::decorator([&host](websocket::request_type& r) {
      r.set(beast::http::field::origin, "http://" + host);
    }));
    ws.handshake(host, "/bridge?token=" + parts[2].str());
    ws.write(asio::buffer(std::string(R"({"id":1,"cmd":"get_status"})")));
    for (;;) {
      beast::flat_buffer buffer;
      ws.read(buffer);
      std::printf("%s\n", beast::buffers_to_string(buffer.data()).c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "page_peer: %s\n", e.what());
    return 1;
  }
}
