// fetch_https on Windows: WinHTTP with the system's certificate store and proxy
// settings. Redirects are followed here, not by WinHTTP, so that every hop is
// checked the same way (https only, the pinned CA when one is given).
#include <windows.h>
// After windows.h, which they build on:
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/detached_thread.hpp"
#include "base/wide_text.hpp"
#include "update/build_config.hpp"
#include "update/https_fetch.hpp"

namespace kvd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_REDIRECTS = 5;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Compares without regard to case. fetch_now applies it to redirect targets too, not just to the
// first URL.
bool is_https(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

// The number stays in the message, so codes that share a text can still be told apart.
std::string winhttp_error_text(DWORD code) {
  std::string what;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      what = "the operation timed out";
      break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      what = "could not resolve the host name";
      break;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      what = "could not connect to the server";
      break;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      what = "the connection was reset or closed";
      break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      what = "the server's response could not be read";
      break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      what = "TLS failed (the secure channel could not be set up)";
      break;
    case ERROR_WINHTTP_SECURE_FAILURE:
      what = "SSL certificate problem: the server's certificate was refused";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      what = "SSL certificate problem: unable to get local issuer certificate";
      break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      what = "SSL certificate problem: certificate is not valid for this host name";
      break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      what = "SSL certificate problem: certificate has expired or is not yet valid";
      break;
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      what = "SSL certificate problem: certificate rejected";
      break;
    default:
      what = "request failed";
      break;
  }
  return what + " (WinHTTP error " + std::to_string(code) + ")";
}

// unique_ptr does not call its deleter on null, so a failed open needs no special case.
struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct CertCloser {
  void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

struct StoreCloser {
  void operator()(void* store) const { CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct ChainCloser {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

// The first certificate of a PEM (or DER) file.
Result<Cert> load_ca(const std::string& path) {
  // Binary mode, since a DER file's bytes must arrive unchanged.
  std::ifstream in(to_wide(path).c_str(), std::ios::binary);
  if (!in) return Failure{"cannot read the CA file " + path};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<BYTE> der;
  const auto* pem = reinterpret_cast<const char*>(text.data());
  DWORD size = 0;
  // Asks for the decoded size first. The call fails on a text without PEM header lines, and the
  // file's bytes are then taken as DER.
  if (CryptStringToBinaryA(pem, static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                           &size, nullptr, nullptr) &&
      size > 0) {
    der.resize(size);
    if (!CryptStringToBinaryA(pem, static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
      der.clear();
    }
    der.resize(size);
  } else {
    der.assign(text.begin(), text.end());
  }
  // The context keeps its own copy of the encoded bytes, so der may go when the function returns.
  const CERT_CONTEXT* cert = CertCreateCertificateContext(
      X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return Failure{"the CA file " + path + " holds no certificate"};
  return Cert(cert);
}

// The server's certificate must chain up to exactly the pinned CA and be
// valid for host.
Result<void> check_pinned(HINTERNET request, const CERT_CONTEXT* ca, const std::wstring& host) {
  const CERT_CONTEXT* server = nullptr;
  DWORD size = sizeof(server);
  // WinHTTP hands over a context that the caller has to free, hence the Cert below.
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
      server == nullptr) {
    return Failure{"SSL certificate problem: the server sent no certificate"};
  }
  const Cert server_cert(server);

  // The store in memory only offers the CA to the chain builder as a candidate; it does not make
  // it trusted. That is why the root is compared by hand further down.
  Store extra(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!extra ||
      !CertAddCertificateContextToStore(extra.get(), ca, CERT_STORE_ADD_ALWAYS, nullptr)) {
    return Failure{"SSL certificate problem: cannot set up the pinned CA"};
  }
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  const CERT_CHAIN_CONTEXT* chain_context = nullptr;
  if (!CertGetCertificateChain(nullptr, server_cert.get(), nullptr, extra.get(), &para, 0, nullptr,
                               &chain_context) ||
      chain_context == nullptr) {
    return Failure{"SSL certificate problem: no certificate chain"};
  }
  const Chain chain(chain_context);
  // Without this test cElement - 1 could wrap below and index far outside the chain.
  if (chain->cChain < 1 || chain->rgpChain[0]->cElement < 1) {
    return Failure{"SSL certificate problem: no certificate chain"};
  }
  const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
  // The elements run from the server's certificate up, so the last is the one the chain ends in.
  const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
  // The whole encoded certificate must match, not just its name. The lengths are compared first,
  // so that std::equal cannot read past the end of the CA's bytes.
  if (root->cbCertEncoded != ca->cbCertEncoded ||
      !std::equal(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded,
                  ca->pbCertEncoded)) {
    return Failure{"SSL certificate problem: unable to get local issuer certificate"};
  }

  // The root is ours; everything else (host name, dates, usage) as usual.
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // A private CA is not among the system's trusted roots, and the policy would refuse it for that
  // alone. The comparison above has already settled which root it is.
  ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  // pwszServerName wants a writable pointer, so host is copied; the copy must live until the
  // policy call.
  std::wstring name = host;
  ssl.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof(policy);
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof(status);
  // The return value tells only whether the check could run. The verdict on the certificate is in
  // status.dwError, so both have to be tested.
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return Failure{"SSL certificate problem: the certificate chain could not be checked"};
  }
  if (status.dwError != 0) {
    std::ostringstream hex;
    hex << std::hex << std::uppercase << static_cast<unsigned long>(status.dwError);
    const std::string why = static_cast<HRESULT>(status.dwError) == CERT_E_CN_NO_MATCH
                                ? "certificate is not valid for this host name"
                                : "certificate rejected";
    return Failure{"SSL certificate problem: " + why + " (0x" + hex.str() + ")"};
  }
  return {};
}

struct Url {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

// Splits an https URL into the pieces WinHTTP's connect and open calls want, or gives nothing when
// it cannot be parsed, has another scheme or has no host.
std::optional<Url> crack(const std::string& url) {
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A length of -1 asks for a pointer to that part inside wide rather than a copy. The parts are
  // therefore copied into out before wide goes away.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return {};
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) return {};
  Url out;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  if (parts.lpszUrlPath != nullptr) out.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) out.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A request needs a path, so a URL that ends after its host asks for "/".
  if (out.path.empty()) out.path = L"/";
  return out;
}

// A Location header against the URL it came from.
std::string resolve_location(const std::string& base, const std::string& location) {
  // A location with a scheme of its own stands as it is; whether that scheme is https is for
  // fetch_now to check.
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return "https:" + location;
  // Skips "://" and finds the slash that ends host and port. base has passed is_https, so "://" is
  // there; with no slash after it, origin is the whole base.
  const std::size_t authority_end = base.find('/', base.find("://") + 3);
  const std::string origin = base.substr(0, authority_end);
  if (location.starts_with("/")) return origin + location;
  std::string folder = authority_end == std::string::npos ? "/" : base.substr(authority_end);
  // The query goes before the last slash is sought, since it may hold slashes itself. With a base
  // path of /a/b?x=1 and the location c, folder becomes /a/b, then /a/, and the result is /a/c on
  // the same host.
  folder = folder.substr(0, folder.find_first_of("?#"));
  folder = folder.substr(0, folder.rfind('/') + 1);
  return origin + folder + location;
}

// WinHTTP takes a time-out of 0 as no limit, so a span that is used up or under a millisecond
// becomes 1. The upper bound is the largest value that fits the int parameters of
// WinHttpSetTimeouts.
DWORD clamp_ms(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 1, 0x7fffffff));
}

// Reads a header in two calls: the first, without a buffer, fails and reports the size in bytes,
// the second fills the text. A missing header gives another error than a short buffer, and so
// nothing.
std::optional<std::wstring> query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // The second call sets size to the bytes written without the terminator, so this drops the spare
  // characters.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// One hop: the response's status and body, or where it redirects to.
struct Hop {
  DWORD status = 0;
  std::string body;
  // Set only for a 3xx answer that has a Location header; fetch_now takes its presence as the sign
  // to go on.
  std::optional<std::string> location;
};

// Carries the limits shared by the hops of one fetch. The deadline is set once, at construction,
// so redirects use up the same time rather than starting anew.
class Fetch {
 public:
  Fetch(const FetchLimits& limits, const CERT_CONTEXT* ca)
      : limits_(limits), ca_(ca), deadline_(Clock::now() + limits.total_timeout) {}

  Result<Hop> hop(HINTERNET session, const std::string& url) {
    const auto parts = crack(url);
    if (!parts) return Failure{"not an https URL: " + url};
    // Declared before request, so that the request handle is closed first.
    Handle connection(WinHttpConnect(session, parts->host.c_str(), parts->port, 0));
    if (!connection) return os_failure();
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", parts->path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      WINHTTP_FLAG_SECURE));
    if (!request) return os_failure();
    HINTERNET r = request.get();

    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    // Has to be set before sending. Otherwise WinHTTP would follow a redirect itself, and
    // fetch_now would not see the address in between.
    WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects));
    if (ca_ != nullptr) {
      // Lets the handshake pass with a CA the system does not know; check_pinned then decides.
      // Without a pinned CA the flag stays off and the system's own check stands.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    if (expired()) return timed_out();
    // Used for resolving, connecting and sending alike. With a connect limit of 10 s and 3 s left
    // in total, each of these steps gets 3 s.
    const DWORD setup = std::min(clamp_ms(limits_.connect_timeout), clamp_ms(remaining()));
    WinHttpSetTimeouts(r, static_cast<int>(setup), static_cast<int>(setup), static_cast<int>(setup),
                       static_cast<int>(clamp_ms(remaining())));
    if (!WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0)) {
      return os_failure(parts.value());
    }
    if (ca_ != nullptr) {
      // The server's certificate is known once the request is sent, and it is checked here before
      // any of the response is read.
      if (auto pinned = check_pinned(r, ca_, parts->host); !pinned.ok()) return pinned.failure();
    }
    // Sending has used up some of the time, so the receive limit is set again from what is left.
    set_receive_timeout(r);
    if (!WinHttpReceiveResponse(r, nullptr)) return os_failure(parts.value());

    Hop out;
    DWORD size = sizeof(out.status);
    if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &out.status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return os_failure(parts.value());
    }
    // A 3xx without a Location header falls through and is returned with its status, which
    // fetch_now reports as a failure.
    if (out.status >= 300 && out.status <= 399) {
      if (auto location = query_text(r, WINHTTP_QUERY_LOCATION)) {
        out.location = to_utf8(*location);
        return out;
      }
    }
    // The body of an error answer is not read, since fetch_now uses only its status.
    if (out.status < 200 || out.status > 299) return out;

    // A declared length over the cap is refused before anything is read.
    ULONGLONG declared = 0;
    // size is both input and output of the query and was last set for the status, so it must be
    // given the new buffer's size.
    size = sizeof(declared);
    if (WinHttpQueryHeaders(r, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64,
                            WINHTTP_HEADER_NAME_BY_INDEX, &declared, &size,
                            WINHTTP_NO_HEADER_INDEX) &&
        declared > limits_.max_bytes) {
      return too_large();
    }
    // A response without a declared length gets this far whatever its size; the check inside the
    // loop then holds it to the cap.
    std::vector<char> chunk(READ_CHUNK);
    for (;;) {
      if (expired()) return timed_out();
      set_receive_timeout(r);
      // Waits only until some data is there, so a slow trickle still meets
      // the deadline check above between pieces.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(r, &available)) return os_failure(parts.value());
      if (available == 0) break;
      DWORD got = 0;
      // At most one chunk per round: with 100000 bytes available, 65536 are read now and the rest
      // in later rounds.
      const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(chunk.size()));
      if (!WinHttpReadData(r, chunk.data(), want, &got)) return os_failure(parts.value());
      if (got == 0) break;
      // Tested before the append, so the body never exceeds max_bytes and the subtraction cannot
      // wrap.
      if (got > limits_.max_bytes - out.body.size()) return too_large();
      out.body.append(chunk.data(), got);
    }
    return out;
  }

  bool expired() const { return Clock::now() >= deadline_; }
  Failure timed_out() const {
    return Failure{"timed out (no complete answer within " +
                   std::to_string(limits_.total_timeout.count()) + " ms)"};
  }

 private:
  // Negative once the deadline has passed; clamp_ms then makes it 1 ms.
  Clock::duration remaining() const { return deadline_ - Clock::now(); }
  // Two options, because WinHTTP times the wait for the response's headers apart from the reads of
  // its data.
  void set_receive_timeout(HINTERNET r) const {
    DWORD ms = clamp_ms(remaining());
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms));
    WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof(ms));
  }
  Failure too_large() const {
    return Failure{"larger than " + std::to_string(limits_.max_bytes) + " bytes"};
  }
  Failure os_failure() const { return Failure{winhttp_error_text(GetLastError())}; }
  // The error code is taken first, since later calls may overwrite the thread's last error. A
  // failure after the deadline is reported as a time-out whatever its code, because the shortened
  // limits may have caused it.
  Failure os_failure(const Url& url) const {
    const DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_TIMEOUT || expired()) {
      return Failure{"timed out (" + winhttp_error_text(code) + ")"};
    }
    if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
      return Failure{"Failed to connect to " + to_utf8(url.host) + " port " +
                     std::to_string(url.port) + " (" + winhttp_error_text(code) + ")"};
    }
    return Failure{winhttp_error_text(code)};
  }

  FetchLimits limits_;
  // Borrowed: fetch_now's Cert owns it and outlives this object. Null means that the system's
  // store decides.
  const CERT_CONTEXT* ca_;
  Clock::time_point deadline_;
};

// Gives a null handle when neither way of opening works; the caller must test for that.
Handle open_session() {
  const std::wstring agent = L"Korvanda/" + to_wide(APP_VERSION);
  // The system's proxy settings (Windows 8.1 and later); older WinHTTP
  // implementations know only the configured default.
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (session != nullptr) {
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    // A system that does not know TLS 1.3 refuses the combined value as a whole, so TLS 1.2 is
    // then set alone.
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols));
    }
  }
  return Handle(session);
}

// The whole fetch on the calling thread. WinHTTP's own time-outs bound each
// step, but not every implementation applies them to the TLS handshake.
Result<std::string> fetch_now(const std::string& url, const FetchLimits& limits,
                              const std::string& trusted_ca_file) {
  const auto cannot_fetch = [&url](const std::string& why) {
    return Failure{"cannot fetch " + url + ": " + why};
  };
  Cert ca;
  if (!trusted_ca_file.empty()) {
    auto loaded = load_ca(trusted_ca_file);
    if (!loaded.ok()) return cannot_fetch(loaded.failure().description);
    ca = std::move(loaded).value();
  }
  const Handle session = open_session();
  if (!session) return cannot_fetch(winhttp_error_text(GetLastError()));

  // The deadline starts to run here, after the CA is loaded and the session is open.
  Fetch fetch(limits, ca.get());
  std::string current = url;
  // redirects counts those already followed. After 5 of them a sixth Location is refused, so one
  // fetch makes at most 6 requests.
  for (int redirects = 0;; ++redirects) {
    auto hop = fetch.hop(session.get(), current);
    if (!hop.ok()) return cannot_fetch(hop.failure().description);
    if (!hop.value().location) {
      const DWORD status = hop.value().status;
      if (status < 200 || status > 299)
        return cannot_fetch("HTTP status " + std::to_string(status));
      return std::move(hop.value().body);
    }
    if (redirects == MAX_REDIRECTS) {
      return cannot_fetch("more than " + std::to_string(MAX_REDIRECTS) + " redirects");
    }
    // Resolved against the hop it came from, not the first URL, since a relative location refers
    // to the page that sent it.
    const std::string next = resolve_location(current, *hop.value().location);
    if (!is_https(next)) return cannot_fetch("redirected to " + next + ", which is not https");
    current = next;
  }
}

}  // namespace

// Runs fetch_now on another thread and waits for its result or the deadline, whichever comes
// first. A result that arrives too late is dropped with the last reference to the shared outcome.
Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits,
                                const std::string& trusted_ca_file) {
  if (!is_https(url)) return Failure{"refusing to fetch " + url + ": not an https URL"};
  // The fetch runs on a thread of its own, so that the caller is back at the
  // deadline whatever the network does; a fetch still stuck then is left to
  // end by itself, owning everything it uses.
  struct Outcome {
    // Guards result, which the fetching thread writes and the caller reads.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::string>> result;
  };
  // Shared, because after a time-out the fetching thread may still write here when the caller has
  // long returned.
  auto outcome = std::make_shared<Outcome>();
  const auto give = [](Outcome& o, Result<std::string> r) {
    std::lock_guard lock(o.mutex);
    o.result.emplace(std::move(r));
    o.done.notify_all();
  };
  // Captures copies: url, limits and trusted_ca_file are the caller's references and may be gone
  // while the thread still runs.
  auto fetcher = try_start_thread([outcome, url, limits, trusted_ca_file, give]() noexcept {
    try {
      give(*outcome, fetch_now(url, limits, trusted_ca_file));
    } catch (...) {
      // A thread's body: nothing may escape it.
      try {
        give(*outcome, Failure{"cannot fetch " + url + ": out of memory"});
      } catch (...) {
        // Nothing left to report with; the caller times out.
      }
    }
  });
  // No thread to spare: the fetch runs on the caller's.
  if (!fetcher.ok()) return fetch_now(url, limits, trusted_ca_file);
  fetcher.value().detach();
  std::unique_lock lock(outcome->mutex);
  // The predicate is tested before the first wait, so a result given before the lock was taken is
  // not missed; it also sorts out spurious wake-ups.
  if (!outcome->done.wait_for(lock, limits.total_timeout,
                              [&] { return outcome->result.has_value(); })) {
    return Failure{"cannot fetch " + url + ": timed out (no complete answer within " +
                   std::to_string(limits.total_timeout.count()) + " ms)"};
  }
  // Moved out while the lock is still held. lock is destroyed before outcome, so the mutex is
  // released while it still exists.
  return std::move(*outcome->result);
}

}  // namespace kvd
