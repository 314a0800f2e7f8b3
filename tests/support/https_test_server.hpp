#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_pki.hpp"

namespace kvd::testing {

struct Reply {
  Reply() = default;
  Reply(int status, std::string body, std::string location = {}, bool send_length = true)
      : status(status),
        body(std::move(body)),
        location(std::move(location)),
        send_length(send_length) {}

  int status = 404;
  std::string body;
  std::string location;     // sent as a Location header when not empty
  bool send_length = true;  // false: no Content-Length, the body ends with the connection
};

// An HTTPS server on 127.0.0.1 (an ephemeral port) for the tests, over
// OpenSSL, serving fixed replies by path; unknown paths get 404. It answers
// one connection at a time on its own thread and records every path asked for.
class HttpsTestServer {
 public:
  explicit HttpsTestServer(const TestPki& pki);
  ~HttpsTestServer();

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  void set(const std::string& path, Reply reply);
  std::vector<std::string> requests() const;

  // While held, requests are read but not answered until release().
  void hold();
  void release();
  // Waits until at least n requests have been read.
  bool wait_for_requests(std::size_t n);

 private:
  void serve();
  void serve_one(int client);

  void* ctx_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> requests_;
  bool held_ = false;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that never accepts: a client's connection
// completes in the kernel, then nothing is ever said. Reports whether anyone
// connected at all.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }
  bool anyone_connected();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace kvd::testing
