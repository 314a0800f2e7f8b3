#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/event_emitter.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

struct PageAssets {
  std::string index_html;
  std::string icon_png;
};

// Runs one command for a page; called on the server's own thread.
using PageCommandFn =
    std::function<CommandReply(std::string_view name, const nlohmann::json& args)>;

struct PageServerOptions {
  std::uint16_t port = 0;               // 0: any free port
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
