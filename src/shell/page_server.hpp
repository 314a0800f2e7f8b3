#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/event_emitter.hpp"
#include "shell/page_routes.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

struct PageAssets {
  std::string index_html;
  std::string icon_png;
};

// Runs one command for a page; called on the server's own thread.
using PageCommandFn =
    std::function<CommandReply(std::string_view name, const nlohmann::json& args)>;

// Decides one request to a server listening on port.
using PageClassifyFn = std::function<PageRoute(const PageRequest& request, std::uint16_t port)>;

struct PageServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  // The IPv4 addresses listened on, each at the same port; empty: 127.0.0.1.
  std::vector<std::string> addresses;
  // When the port is taken on one of them, the next ports tried in turn (the
  // server then listens on the first port free on every address).
  std::uint16_t next_ports = 0;
  // Decides each request; null: the window's page (classify_page_request
  // with the server's own token).
  PageClassifyFn classify;
  bool inject_script = true;            // the page script goes into the index page
  std::string content_security_policy;  // sent with the index page unless empty
  // Pages (WebSocket connections) at once; one more is answered 503.
  std::size_t max_pages = SIZE_MAX;
  std::size_t max_frame_bytes = 64 * 1024;  // a larger message closes the page
  // Calls each page may make in one second; more are dropped unanswered. 0: no limit.
  std::size_t max_calls_per_second = 0;
  // Told on the server thread when a page has connected (true) and when it
  // has left (false), with the peer's address.
  std::function<void(const std::string& address, bool connected)> on_page;
  // Told on the server thread once for each page whose calls were first dropped.
  std::function<void(const std::string& address)> on_calls_dropped;
  std::size_t max_queued_events = 256;  // per page; the oldest waiting event makes room
  // The last log events kept for pages that connect later (as many rows as
  // the page's log shows).
  std::size_t replayed_log_lines = 200;
  // Connections at once, HTTP and WebSocket together. A page holds one
  // WebSocket, and a few HTTP connections while it loads (a browser opens up
  // to 6 per host); 32 is room for the window's page and several browser
  // tabs, and with the program's own descriptors (at most about 100: 25
  // AppleMIDI port pairs with their listeners, the phone and MIDI links) stays
  // far under the usual limit of 1024, however many connections a stray
  // client opens.
  std::size_t max_connections = 32;
  // The wait after an accept that failed and could free nothing (out of
  // descriptors with no connection but pages, or another error).
  std::chrono::milliseconds accept_retry_delay{100};
  // Test hook: told of every accept that took a connection or failed (none
  // waiting is not an attempt), on the server thread.
  std::function<void(bool accepted)> on_accept_attempt;
};

// The page server on 127.0.0.1: serves the page and its logo over HTTP and
// carries commands and events over a WebSocket, guarded by a per-run token.
// As the engine's EventEmitter it never blocks: each page has a bounded queue
// drained by its own writer, so a slow or stuck page loses events, never
// stalls the caller. Connections are capped; at the cap the oldest one that
// is not a page makes room, so a flood of stray connections cannot keep the
// page out. Its sockets are close-on-exec.
class PageServer final : public EventEmitter {
 public:
  // Listens and starts the server thread, or says why it could not.
  static Result<std::shared_ptr<PageServer>> start(PageAssets assets, PageCommandFn commands,
                                                   PageServerOptions options);
  ~PageServer() override;

  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const;
  // The pages connected now.
  std::size_t pages() const;
  const std::string& token() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string page_url() const;

  // Queues {"event":...,"payload":...} for every connected page.
  bool emit(std::string_view event, std::string_view payload_json) override;

  // Waits at most limit until every connected page's queue is empty, each
  // event written to its connection (a page that closes counts as done);
  // true when they all are. Events emitted meanwhile are waited for too.
  bool flush(std::chrono::milliseconds limit) override;

  // Stops serving and closes every page's connection; also done on destruction.
  void stop();

  class Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvd
