/*
 * Fetches one HTTPS resource into memory with libcurl, on the calling thread. The options set the
 * limits and the certificate checks, the transfer feeds a size-capped sink, and the outcome is
 * then judged in order: too large, failed transfer, HTTP status. The order matters because an
 * overfull sink makes curl report a mere write error.
 */
#include "update/https_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "update/build_config.hpp"

namespace kvd {
namespace {

constexpr long MAX_REDIRECTS = 5;
// A transfer slower than this for this long is given up, whatever the total
// time-out still allows.
constexpr long LOW_SPEED_BYTES_PER_SECOND = 1024;
constexpr long LOW_SPEED_SECONDS = 30;

bool is_https(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

// curl's global set-up is not thread-safe in every build, so concurrent first fetches must not run
// it twice.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t max_bytes = 0;
  bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // body never grows past max_bytes, so the subtraction cannot wrap. Adding n to the size instead
  // could overflow.
  if (n > sink->max_bytes - sink->body.size()) {
    sink->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                const std::string& trusted_ca_file) {
  if (!is_https(url)) return Failure{"refusing to fetch " + url + ": not an https URL"};
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return Failure{"cannot fetch " + url + ": libcurl could not start"};
  CURL* c = curl.get();

  Sink sink;
  sink.max_bytes = limits.max_bytes;
  char error[CURL_ERROR_SIZE] = {};
  const std::string agent = "Korvanda/" + std::string(APP_VERSION);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // Keeps curl's time-outs from using signals, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 makes curl compare the certificate's name with the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is the lowest version allowed; later ones may still be negotiated.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!trusted_ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, trusted_ca_file.c_str());
    // CAPATH would otherwise keep a built-in default directory as a second source of CAs beside
    // the bundle.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_SECOND);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
  // Acts on a length the server declares; write_body catches a body that grows past the cap
  // without one.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode code = curl_easy_perform(c);
  const auto cannot_fetch = [&url](const std::string& why) {
    return Failure{"cannot fetch " + url + ": " + why};
  };
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return cannot_fetch("larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    // The buffer holds curl's detailed message but may stay empty; the general text for the code
    // then stands in.
    const std::string why = error[0] != '\0' ? error : curl_easy_strerror(code);
    return cannot_fetch(code == CURLE_OPERATION_TIMEDOUT ? "timed out (" + why + ")" : why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // After redirects this is the status of the last response.
  if (status < 200 || status > 299) return cannot_fetch("HTTP status " + std::to_string(status));
  return std::move(sink.body);
}

}  // namespace kvd
