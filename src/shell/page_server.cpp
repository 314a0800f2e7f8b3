#include "shell/page_server.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/detached_thread.hpp"
#include "shell/page_routes.hpp"
#include "shell/page_wire.hpp"

namespace kvd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;
constexpr auto HTTP_TIMEOUT = std::chrono::seconds(15);

using Text = std::shared_ptr<const std::string>;

class PageConnection;
class HttpConnection;

// One of the server's connection places, held from accept until the
// connection's socket is closed (by its HTTP connection, then by its page).
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::atomic<std::size_t>& open) : open_(open) { ++open_; }
  ~ConnectionPlace() { --open_; }
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

 private:
  std::atomic<std::size_t>& open_;
};

}  // namespace

class PageServer::Impl {
 public:
  Impl(PageAssets assets, PageCommandFn commands, PageServerOptions options, std::string token)
      : index_page(options.inject_script ? inject_page_script(assets.index_html)
                                         : std::move(assets.index_html)),
        icon(std::move(assets.icon_png)),
        commands(std::move(commands)),
        options(options),
        token(std::move(token)) {}

  // One listening socket, with its wait after a failed accept.
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
  };

  // Listens on every address at options.port or the next ports; false and
  // ec when none would do.
  bool listen(beast::error_code& ec);
  bool listen_at(std::uint16_t at, beast::error_code& ec);

  // The accept loop, on the server thread.
  void wait_for_connection(Listener& listener);
  void accept_one(Listener& listener);
  void accept_later(Listener& listener);
  void admit(tcp::socket socket);
  // Closes the oldest connection that has not become a page; false when
  // there is none.
  bool turn_out_oldest();

  void broadcast(const Text& message, bool is_status, bool is_log);
  // The connected pages, for a moment.
  std::vector<std::shared_ptr<PageConnection>> live_pages();
  // A page's queue got shorter or the page closed: wakes flush().
  void note_progress();
  bool flush(std::chrono::milliseconds limit);
  // Adds a page that finished its handshake; it first gets the recent log.
  void add_page(const std::shared_ptr<PageConnection>& page);

  // Declared before io: the connections, destroyed with io, give their places back.
  std::atomic<std::size_t> open_connections{0};
  asio::io_context io{1};
  std::deque<Listener> listeners;
  // The connections that have not become pages, oldest first (server thread only).
  std::deque<std::weak_ptr<HttpConnection>> not_pages;
  std::thread thread;
  std::uint16_t port = 0;
  const std::string index_page;
  const std::string icon;
  const PageCommandFn commands;
  const PageServerOptions options;
  const std::string token;
  std::atomic<bool> stopped{false};
  // The pages connected or connecting (server thread only), and those
  // connected, for any thread.
  std::size_t page_places = 0;
  std::atomic<std::size_t> page_count{0};
  std::mutex pages_mutex;
  std::vector<std::weak_ptr<PageConnection>> pages;  // the connected pages, under pages_mutex
  std::deque<Text> recent_log;                       // the last log events, under pages_mutex
  std::mutex progress_mutex;
  std::condition_variable progress;
  std::uint64_t progress_count = 0;  // under progress_mutex
};

namespace {

// One connected page. Its reader runs the page's calls on the server thread;
// its queue takes replies and events from any thread and is drained by one
// write at a time on the server thread.
class PageConnection : public std::enable_shared_from_this<PageConnection> {
 public:
  // Takes one of the server's page places, given back when it leaves.
  PageConnection(tcp::socket&& socket, PageServer::Impl& server,
                 std::unique_ptr<ConnectionPlace> place)
      : place_(std::move(place)),
        ws_(std::move(socket)),
        server_(server),
        rate_(server.options.max_calls_per_second) {
    beast::error_code ec;
    const tcp::endpoint peer = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string();
    ++server_.page_places;
  }

  void start(http::request<http::string_body> upgrade) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(server_.options.max_frame_bytes);
    ws_.async_accept(upgrade, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->leave();
      self->joined_ = true;
      ++self->server_.page_count;
      self->server_.add_page(self);
      if (self->server_.options.on_page) self->server_.options.on_page(self->peer_, true);
      self->read();
    });
  }

  // An event for this page; never blocks. A status right behind another
  // status that is still waiting replaces it (the newer snapshot says all the
  // older one did, and no event falls between them). When the queue is full
  // the oldest waiting event makes room.
  void queue_event(const Text& message, bool is_status) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const std::size_t first_waiting = writing_ ? 1 : 0;
    if (is_status && queue_.size() > first_waiting && queue_.back().kind == Kind::Status) {
      queue_.back().text = message;
      return;
    }
    if (queued_events_ >= server_.options.max_queued_events) {
      const auto oldest =
          std::find_if(queue_.begin() + static_cast<std::ptrdiff_t>(first_waiting), queue_.end(),
                       [](const Outgoing& o) { return o.kind != Kind::Reply; });
      if (oldest == queue_.end()) return;
      queue_.erase(oldest);
      --queued_events_;
    }
    queue_.push_back({message, is_status ? Kind::Status : Kind::Event});
    ++queued_events_;
    start_writing_locked();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      close_locked();
    }
    server_.note_progress();
  }

  // Nothing left to write: the queue is empty or the connection is gone.
  bool drained() {
    std::lock_guard lock(mutex_);
    return closed_ || queue_.empty();
  }

 private:
  enum class Kind { Reply, Event, Status };
  struct Outgoing {
    Text text;
    Kind kind;
  };

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        self->leave();
        return;
      }
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->within_rate()) self->answer(text);
      self->read();
    });
  }

  // Whether the page may make one more call now; the first call dropped is told.
  bool within_rate() {
    if (server_.options.max_calls_per_second == 0) return true;
    if (rate_.allow(std::chrono::steady_clock::now())) return true;
    if (!told_dropped_ && server_.options.on_calls_dropped) {
      server_.options.on_calls_dropped(peer_);
    }
    told_dropped_ = true;
    return false;
  }

  // The page is gone (or never became one): its place is given back and,
  // once, the server told. Server thread only.
  void leave() {
    if (left_) return;
    left_ = true;
    --server_.page_places;
    if (!joined_) return;
    --server_.page_count;
    if (server_.options.on_page) server_.options.on_page(peer_, false);
  }

  // One call in, its reply out; text that is not a call gets no answer.
  void answer(const std::string& text) {
    const std::optional<PageCall> call = read_page_call(text);
    if (!call) return;
    CommandReply reply;
    if (!call->cmd) {
      reply.error = "a call needs a command name";
    } else {
      reply = server_.commands(*call->cmd, call->args);
    }
    std::string out = reply_text(call->id, reply);
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Replies are never dropped, but a page that sends calls and stops
    // reading the answers is cut off instead of growing the queue.
    if (queue_.size() - queued_events_ >= MAX_WAITING_REPLIES) {
      close_locked();
      return;
    }
    queue_.push_back({std::make_shared<const std::string>(std::move(out)), Kind::Reply});
    start_writing_locked();
  }

  void start_writing_locked() {
    if (writing_ || closed_ || queue_.empty()) return;
    writing_ = true;
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_front(); });
  }

  // On the server thread; the front entry stays in the queue (and unchanged)
  // while it is being written.
  void write_front() {
    Text text;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      text = queue_.front().text;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(*text),
                    [self = shared_from_this(), text](beast::error_code ec, std::size_t) {
                      self->written(ec);
                      self->server_.note_progress();
                    });
  }

  // The front entry has been written (or failed to be).
  void written(beast::error_code ec) {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the queue went with the connection
    if (queue_.front().kind != Kind::Reply) --queued_events_;
    queue_.pop_front();
    writing_ = false;
    if (ec) {
      close_locked();
      return;
    }
    start_writing_locked();
  }

  void close_locked() {
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    queued_events_ = 0;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  static constexpr std::size_t MAX_WAITING_REPLIES = 64;

  std::unique_ptr<ConnectionPlace> place_;  // given back after the socket closes
  websocket::stream<beast::tcp_stream> ws_;
  PageServer::Impl& server_;
  beast::flat_buffer buffer_;  // reader's, server thread only
  // Server thread only.
  std::string peer_;
  CallRate rate_;
  bool told_dropped_ = false;
  bool joined_ = false;
  bool left_ = false;

  std::mutex mutex_;  // guards what follows
  std::deque<Outgoing> queue_;
  std::size_t queued_events_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// One HTTP connection: answers its requests until it upgrades or closes.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket&& socket, PageServer::Impl& server,
                 std::unique_ptr<ConnectionPlace> place)
      : place_(std::move(place)), stream_(std::move(socket)), server_(server) {}

  bool is_page() const { return place_ == nullptr; }

  // Closes the connection to make room for a newer one; its pending read or
  // write ends with an error and the connection goes.
  void turn_out() {
    stream_.close();
    place_.reset();
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    parser_->body_limit(MAX_HEADER_BYTES);
    stream_.expires_after(HTTP_TIMEOUT);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->route();
                     });
  }

 private:
  void route() {
    http::request<http::string_body> req = parser_->release();
    const auto origin = req.find(http::field::origin);
    PageRequest request{
        .method = std::string_view(req.method_string().data(), req.method_string().size()),
        .target = std::string_view(req.target().data(), req.target().size()),
        .host = std::string_view(req[http::field::host].data(), req[http::field::host].size()),
        .origin = origin == req.end() ? std::nullopt
                                      : std::optional<std::string_view>(std::string_view(
                                            origin->value().data(), origin->value().size())),
        .websocket_upgrade = websocket::is_upgrade(req),
    };
    const PageRoute route = server_.options.classify
                                ? server_.options.classify(request, server_.port)
                                : classify_page_request(request, server_.port, server_.token);
    switch (route) {
      case PageRoute::Socket: {
        if (server_.page_places >= server_.options.max_pages) {
          return respond(req, http::status::service_unavailable, "text/plain", "busy\n");
        }
        stream_.expires_never();
        std::make_shared<PageConnection>(stream_.release_socket(), server_, std::move(place_))
            ->start(std::move(req));
        return;
      }
      case PageRoute::Index:
        return respond(req, http::status::ok, "text/html; charset=utf-8", server_.index_page,
                       server_.options.content_security_policy);
      case PageRoute::Icon:
        return respond(req, http::status::ok, "image/png", server_.icon);
      case PageRoute::Forbidden:
        return respond(req, http::status::forbidden, "text/plain", "forbidden\n");
      case PageRoute::BadMethod:
        return respond(req, http::status::method_not_allowed, "text/plain", "method not allowed\n");
      case PageRoute::NotFound:
        return respond(req, http::status::not_found, "text/plain", "not found\n");
    }
  }

  void respond(const http::request<http::string_body>& req, http::status status,
               const char* content_type, const std::string& body,
               const std::string& content_security_policy = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
    res->set(http::field::content_type, content_type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("Referrer-Policy", "no-referrer");
    if (!content_security_policy.empty()) {
      res->set("Content-Security-Policy", content_security_policy);
    }
    if (req.method() != http::verb::head) res->body() = body;
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (res->keep_alive()) {
                          self->read();
                        } else {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        }
                      });
  }

  std::unique_ptr<ConnectionPlace> place_;  // null once a page (or turned out)
  beast::tcp_stream stream_;
  PageServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Takes one waiting connection off the listener, close-on-exec from the start
// (a restart execs from another thread at any moment).
tcp::socket accept_connection(tcp::acceptor& acceptor, beast::error_code& ec) {
  tcp::socket socket(acceptor.get_executor());
#ifdef _WIN32
  acceptor.accept(socket, ec);
#else
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    socket.assign(tcp::v4(), fd, ec);
  }
#endif
  return socket;
}

}  // namespace

// Connections are capped (options.max_connections) and the musician's page
// keeps its place: when all places are taken, a new connection takes the
// place of the oldest one that has not become a page (a page carried the
// token), and is turned away only when every place holds a page. A stray
// local client that floods the port therefore cycles through its own
// connections, while the page, whose request follows its connection at once,
// gets in and stays. Refusing newcomers instead would lock the page out for
// as long as the flood held its places.
//
// An accept that fails is not retried at once, which would spin at a whole
// core for as long as the cause lasts: out of descriptors, the oldest
// connection that is not a page is closed and the accept retried (each retry
// frees a descriptor, so it ends); otherwise the loop waits
// options.accept_retry_delay before it accepts again.
void PageServer::Impl::wait_for_connection(Listener& listener) {
#ifdef _WIN32
  // Winsock's completion ports accept for us; a failure waits as above.
  listener.acceptor.async_accept([this, &listener](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (options.on_accept_attempt) options.on_accept_attempt(!ec);
    if (ec) return accept_later(listener);
    admit(std::move(socket));
    wait_for_connection(listener);
  });
#else
  listener.acceptor.async_wait(tcp::acceptor::wait_read, [this, &listener](beast::error_code ec) {
    if (stopped) return;
    if (ec) return accept_later(listener);
    accept_one(listener);
  });
#endif
}

void PageServer::Impl::accept_one(Listener& listener) {
  beast::error_code ec;
  tcp::socket socket = accept_connection(listener.acceptor, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again ||
      ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
    return wait_for_connection(listener);
  }
  if (options.on_accept_attempt) options.on_accept_attempt(!ec);
  if (!ec) {
    admit(std::move(socket));
    return wait_for_connection(listener);
  }
  const bool out_of_descriptors =
      ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
  if (out_of_descriptors && turn_out_oldest()) return accept_one(listener);
  accept_later(listener);
}

void PageServer::Impl::accept_later(Listener& listener) {
  listener.retry.expires_after(options.accept_retry_delay);
  listener.retry.async_wait([this, &listener](beast::error_code ec) {
    if (stopped || ec) return;
    wait_for_connection(listener);
  });
}

bool PageServer::Impl::listen_at(std::uint16_t at, beast::error_code& ec) {
  listeners.clear();
  std::vector<asio::ip::address_v4> addresses;
  for (const std::string& text : options.addresses) {
    addresses.push_back(asio::ip::make_address_v4(text, ec));
    if (ec) return false;
  }
  if (addresses.empty()) addresses.push_back(asio::ip::address_v4::loopback());
  for (const asio::ip::address_v4& address : addresses) {
    tcp::acceptor& acceptor = listeners.emplace_back(io).acceptor;
    const tcp::endpoint endpoint(address, at);
    acceptor.open(endpoint.protocol(), ec);
#ifndef _WIN32
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      ec.assign(errno, boost::system::system_category());
    }
    // A fixed port is taken again at once after a restart, whatever its last
    // connections still wait for (Windows would let another program share it).
    if (!ec && options.port != 0) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return false;
    // Any port: the others take the one the first was given.
    if (at == 0) {
      at = acceptor.local_endpoint(ec).port();
      if (ec) return false;
    }
  }
  port = at;
  return true;
}

bool PageServer::Impl::listen(beast::error_code& ec) {
  const unsigned last =
      options.port == 0 ? 0u : std::min(65535u, unsigned{options.port} + options.next_ports);
  for (unsigned at = options.port;; ++at) {
    if (listen_at(static_cast<std::uint16_t>(at), ec)) return true;
    listeners.clear();
    if (at >= last || ec != asio::error::address_in_use) return false;
  }
}

void PageServer::Impl::admit(tcp::socket socket) {
  if (open_connections >= options.max_connections && !turn_out_oldest()) {
    return;  // every place holds a page: the newcomer's socket closes here
  }
  auto connection = std::make_shared<HttpConnection>(
      std::move(socket), *this, std::make_unique<ConnectionPlace>(open_connections));
  std::erase_if(not_pages, [](const std::weak_ptr<HttpConnection>& weak) {
    const auto live = weak.lock();
    return !live || live->is_page();
  });
  not_pages.push_back(connection);
  connection->read();
}

bool PageServer::Impl::turn_out_oldest() {
  while (!not_pages.empty()) {
    const std::shared_ptr<HttpConnection> oldest = not_pages.front().lock();
    not_pages.pop_front();
    if (oldest && !oldest->is_page()) {
      oldest->turn_out();
      return true;
    }
  }
  return false;
}

// A page that connects late (the window's own page too, or one that
// reconnects) learns what the log said before it came: the recent lines are
// queued to it, in order, in the same hold of the lock that makes it a page,
// so each line reaches it exactly once, either here or live, and before any
// later event.
void PageServer::Impl::add_page(const std::shared_ptr<PageConnection>& page) {
  std::lock_guard lock(pages_mutex);
  for (const auto& line : recent_log) page->queue_event(line, false);
  pages.push_back(page);
}

void PageServer::Impl::broadcast(const Text& message, bool is_status, bool is_log) {
  if (is_log && options.replayed_log_lines > 0) {
    std::lock_guard lock(pages_mutex);
    if (recent_log.size() == options.replayed_log_lines) recent_log.pop_front();
    recent_log.push_back(message);
  }
  for (const auto& page : live_pages()) page->queue_event(message, is_status);
}

std::vector<std::shared_ptr<PageConnection>> PageServer::Impl::live_pages() {
  std::vector<std::shared_ptr<PageConnection>> live;
  std::lock_guard lock(pages_mutex);
  std::erase_if(pages, [](const std::weak_ptr<PageConnection>& p) { return p.expired(); });
  for (const auto& weak : pages) {
    if (auto page = weak.lock()) live.push_back(std::move(page));
  }
  return live;
}

void PageServer::Impl::note_progress() {
  {
    std::lock_guard lock(progress_mutex);
    ++progress_count;
  }
  progress.notify_all();
}

// Looks at every page, and waits for the next sign of progress whenever one
// still has something to write. The count read before looking makes sure a
// write that finishes between the look and the wait is not slept through.
bool PageServer::Impl::flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(progress_mutex);
      seen = progress_count;
    }
    const auto pages_now = live_pages();
    if (std::all_of(pages_now.begin(), pages_now.end(),
                    [](const std::shared_ptr<PageConnection>& page) { return page->drained(); })) {
      return true;
    }
    std::unique_lock lock(progress_mutex);
    if (!progress.wait_until(lock, deadline, [&] { return progress_count != seen; })) return false;
  }
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { stop(); }

Result<std::shared_ptr<PageServer>> PageServer::start(PageAssets assets, PageCommandFn commands,
                                                      PageServerOptions options) {
  Result<std::string> token = make_page_token();
  if (!token.ok()) return token.failure();
  auto impl = std::make_unique<Impl>(std::move(assets), std::move(commands), options,
                                     std::move(token).value());
  beast::error_code ec;
  if (!impl->listen(ec)) return Failure{"page server: " + ec.message()};
  for (Impl::Listener& listener : impl->listeners) impl->wait_for_connection(listener);
  Impl* raw = impl.get();
  auto thread = try_start_thread([raw] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // The server thread's body: nothing may escape it. A handler that
        // throws loses its connection, never the server.
      }
    }
  });
  if (!thread.ok()) return Failure{"page server: " + thread.failure().description};
  impl->thread = std::move(thread).value();
  return std::shared_ptr<PageServer>(new PageServer(std::move(impl)));
}

std::uint16_t PageServer::port() const { return impl_->port; }

std::size_t PageServer::pages() const { return impl_->page_count; }

const std::string& PageServer::token() const { return impl_->token; }

std::string PageServer::page_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

bool PageServer::emit(std::string_view event, std::string_view payload_json) {
  if (impl_->stopped) return false;
  impl_->broadcast(std::make_shared<const std::string>(event_text(event, payload_json)),
                   event == "status", event == "log");
  return true;
}

bool PageServer::flush(std::chrono::milliseconds limit) {
  if (impl_->stopped) return true;
  return impl_->flush(limit);
}

void PageServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  // Pending handlers, and with them every connection, are destroyed with the
  // io_context; their sockets close then.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kvd
