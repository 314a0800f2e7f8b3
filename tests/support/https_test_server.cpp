/*
 * Answers HTTPS requests on the loopback interface with canned replies, so client code can be
 * tested over a real TLS connection. The constructor loads the certificate, opens a listener and
 * starts a thread that takes connections one after another. Test threads share the replies, the
 * recorded paths and the held flag with that thread under mutex_, and changed_ signals new
 * requests one way and a release the other. The silent listener reuses the same socket set-up but
 * never accepts.
 */
#include "https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace kvd::testing {
namespace {

SSL_CTX* as_ctx(void* p) { return static_cast<SSL_CTX*>(p); }

int listen_loopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back the number it chose.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1 (is the loopback interface up?)");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

HttpsTestServer::HttpsTestServer(const TestPki& pki) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(ctx, pki.server_cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.server_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    // SSL_CTX_free ignores null, so this branch covers both a failed allocation and a certificate
    // or key that did not load.
    SSL_CTX_free(ctx);
    throw std::runtime_error("cannot set up the test server's TLS");
  }
  ctx_ = ctx;
  listener_ = listen_loopback(&port_);
  // Started last, because serve() uses ctx_ and listener_ without a lock.
  thread_ = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Set before release() takes the mutex, so a thread parked in serve_one() sees it on waking. The
  // join must precede the close and the free, since the thread uses both the socket and the
  // context.
  stop_ = true;
  release();
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(as_ctx(ctx_));
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<std::string> HttpsTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Only one connection is parked at a time: later clients stay in the backlog unread, so requests_
// grows by at most one during a hold.
void HttpsTestServer::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void HttpsTestServer::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

bool HttpsTestServer::wait_for_requests(std::size_t n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= n; });
}

void HttpsTestServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 50 ms timeout lets an idle server notice stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // A read or write stalled for 5 seconds fails, so a silent client cannot block the thread for
    // good.
    timeval tv{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    serve_one(client);
    ::close(client);
  }
}

void HttpsTestServer::serve_one(int client) {
  SSL* ssl = SSL_new(as_ctx(ctx_));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) != 1) {  // e.g. a client that does not trust our certificate
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so substr(4, 2) gives "/a". Without two
  // spaces the path is empty, and is still recorded.
  const std::size_t first_space = request.find(' ');
  const std::size_t second_space = request.find(' ', first_space + 1);
  const std::string path = first_space == std::string::npos || second_space == std::string::npos
                               ? std::string()
                               : request.substr(first_space + 1, second_space - first_space - 1);
  Reply reply{404, "not found\n", {}, true};
  {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so a test can see a request arrive while its answer is held. The
    // reply is looked up after the wait, so a set() made during the hold counts, and it is copied
    // so that sending needs no lock.
    requests_.push_back(path);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_ || stop_; });
    if (const auto it = replies_.find(path); it != replies_.end()) reply = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                     "\r\nConnection: close\r\n";
  if (reply.send_length) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
  head += "\r\n";
  const std::string all = head + reply.body;
  std::size_t sent = 0;
  while (sent < all.size()) {
    const int n = SSL_write(ssl, all.data() + sent, static_cast<int>(all.size() - sent));
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
}

SilentListener::SilentListener() { fd_ = listen_loopback(&port_); }

SilentListener::~SilentListener() { ::close(fd_); }

bool SilentListener::anyone_connected() {
  // A connection the kernel completed waits in the backlog: the listener polls readable.
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace kvd::testing
