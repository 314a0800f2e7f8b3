/*
 * Decides which requests the page server and the phone listener answer, and prepares the page and
 * its token. The injected script opens /bridge with the page's own query string, which is how the
 * token given in the page's address reaches the socket request and passes classify_page_request
 * again. The phone page carries its key in the path instead. Apart from CallRate, which counts for
 * its owner, nothing here keeps state between calls.
 */
#include "shell/page_routes.hpp"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "engine/maqam_presets.hpp"

namespace kvd {
namespace {

// Without a '?' find returns npos and substr keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The page's script interface: korvanda.invoke(cmd, args) returns a promise of
// the command's result; korvanda.listen(event, handler) calls handler with
// each event's payload. Calls made before the socket is open wait for it.
// korvanda.maqams names the presets set_maqam knows, in the order the page
// shows them (MAQAMS below stands for that list).
constexpr std::string_view PAGE_SCRIPT = R"(<script>
(function () {
  var socket = new WebSocket('ws://' + location.host + '/bridge' + location.search);
  var nextId = 1, pending = {}, waiting = [], listeners = {};
  socket.onopen = function () { waiting.forEach(function (m) { socket.send(m); }); waiting = []; };
  socket.onmessage = function (e) {
    var m; try { m = JSON.parse(e.data); } catch (err) { return; }
    if (m.event !== undefined) {
      (listeners[m.event] || []).forEach(function (h) { try { h(m.payload); } catch (err) {} });
    } else if (pending[m.id]) {
      var p = pending[m.id]; delete pending[m.id];
      if (m.ok) p.resolve(m.result); else p.reject(m.error);
    }
  };
  socket.onclose = function () {
    Object.keys(pending).forEach(function (id) { pending[id].reject('page server closed'); });
    pending = {};
  };
  window.korvanda = Object.freeze({
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending[id] = { resolve: resolve, reject: reject };
        var text = JSON.stringify({ id: id, cmd: cmd, args: args || {} });
        if (socket.readyState === 1) socket.send(text);
        else if (socket.readyState === 0) waiting.push(text);
        else { delete pending[id]; reject('page server closed'); }
      });
    },
    listen: function (event, handler) { (listeners[event] = listeners[event] || []).push(handler); },
    maqams: Object.freeze(MAQAMS)
  });
})();
</script>
)";

// The script with the preset names written in.
std::string page_script() {
  nlohmann::json names = nlohmann::json::array();
  for (const MaqamPreset& preset : MAQAM_PRESETS) names.push_back(preset.name);
  std::string script(PAGE_SCRIPT);
  // This text must match the script above exactly: if only one of them is changed, find returns
  // npos and replace throws std::out_of_range.
  constexpr std::string_view PLACEHOLDER = "Object.freeze(MAQAMS)";
  script.replace(script.find(PLACEHOLDER), PLACEHOLDER.size(),
                 "Object.freeze(" + names.dump() + ")");
  return script;
}

// Only text is folded to lower case, so prefix must already be lower case. The cast keeps tolower
// defined for bytes above 127, as in UTF-8 text.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Goes through the pairs between '&' signs and returns the first with this name, as a view that
// lives no longer than target's text. "/?a=1&token=xy" gives "xy"; a bare "token" gives an empty
// value, not nullopt.
std::optional<std::string_view> query_parameter(std::string_view target, std::string_view name) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Collects every differing bit, so one mismatch anywhere keeps diff from being 0: 'a' (0x61)
    // against 'c' (0x63) leaves 0x02.
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}

PageRoute classify_page_request(const PageRequest& request, std::uint16_t port,
                                std::string_view token) {
  if (request.host != "127.0.0.1:" + std::to_string(port)) return PageRoute::Forbidden;
  if (request.method != "GET") return PageRoute::BadMethod;
  const std::string_view path = path_of(request.target);
  if (path == "/icon.png") return PageRoute::Icon;

  const std::optional<std::string_view> given = query_parameter(request.target, "token");
  // Comes before the remaining paths are told apart, so without the token an unknown path and a
  // real one both give Forbidden.
  if (!given || !same_secret(*given, token)) return PageRoute::Forbidden;
  if (path == "/" || path == "/index.html") {
    return request.websocket_upgrade ? PageRoute::NotFound : PageRoute::Index;
  }
  if (path == "/bridge") {
    if (!request.websocket_upgrade) return PageRoute::NotFound;
    const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);
    // A missing Origin is refused like a wrong one. Browsers send it with every WebSocket
    // handshake, so the page itself passes.
    if (!request.origin || *request.origin != own_origin) return PageRoute::Forbidden;
    return PageRoute::Socket;
  }
  return PageRoute::NotFound;
}

// With a limit of 2, calls at 0.0 s and 0.3 s pass, one at 0.9 s is refused, and one at 1.0 s
// opens a new window. Refused calls are not counted and don't lengthen the window. A limit of 0
// refuses everything here; PageConnection treats 0 as no limit and doesn't ask.
bool CallRate::allow(std::chrono::steady_clock::time_point now) {
  if (in_window_ == 0 || now - window_start_ >= std::chrono::seconds(1) || now < window_start_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= per_second_) return false;
  ++in_window_;
  return true;
}

PageRoute classify_phone_request(const PageRequest& request, std::uint16_t port,
                                 const std::vector<std::string>& addresses, std::string_view key) {
  const std::string port_text = ":" + std::to_string(port);
  const bool own_host = std::any_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    return request.host == a + port_text;
  });
  // An empty key turns the phone page off; without this test the path "/phone/" would match it.
  if (!own_host || request.method != "GET" || key.empty()) return PageRoute::NotFound;
  std::string_view path = path_of(request.target);
  constexpr std::string_view PREFIX = "/phone/";
  constexpr std::string_view SOCKET_SUFFIX = "/ws";
  if (!path.starts_with(PREFIX)) return PageRoute::NotFound;
  path.remove_prefix(PREFIX.size());
  // "/phone/k1/ws" has become "k1/ws" here and leaves "k1" to compare, with socket true.
  // "/phone/k1/" leaves "k1/", which does not match the key.
  const bool socket = path.ends_with(SOCKET_SUFFIX);
  if (socket) path.remove_suffix(SOCKET_SUFFIX.size());
  if (!same_secret(path, key)) return PageRoute::NotFound;
  if (!socket) return request.websocket_upgrade ? PageRoute::NotFound : PageRoute::Index;
  if (!request.websocket_upgrade) return PageRoute::NotFound;
  // The host has already matched one of the listener's addresses, so the origin built from it is
  // right whichever address the phone used.
  if (!request.origin || *request.origin != "http://" + std::string(request.host)) {
    return PageRoute::NotFound;
  }
  return PageRoute::Socket;
}

Result<std::string> make_page_token() {
  const Failure no_bytes{"no random bytes for the page token"};
  std::array<unsigned char, 16> bytes{};
#ifdef _WIN32
  // The system-preferred generator requires a null algorithm handle; 0 is success.
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    return no_bytes;
  }
#else
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may give fewer bytes than asked for, so each round requests the rest: after 10 of
    // 16, the next call asks for 6 at offset 10.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) return no_bytes;
    got += static_cast<std::size_t>(n);
  }
#endif
  static constexpr char HEX_DIGITS[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first, so 0x3f becomes "3f" and 16 bytes make 32 characters.
    token += HEX_DIGITS[b >> 4];
    token += HEX_DIGITS[b & 0xF];
  }
  return token;
}

std::string inject_page_script(std::string_view page_html) {
  // Right after <head ...> when there is one, else at the very start: before
  // any script of the page in either case.
  for (std::size_t at = page_html.find('<'); at != std::string_view::npos;
       at = page_html.find('<', at + 1)) {
    const std::string_view rest = page_html.substr(at);
    // The character after "<head" must end the tag name, or "<header>" would match too. The size
    // test comes first because it makes rest[5] valid.
    if (starts_with_ci(rest, "<head") && rest.size() > 5 &&
        (rest[5] == '>' || std::isspace(static_cast<unsigned char>(rest[5])))) {
      const std::size_t close = page_html.find('>', at);
      // A head tag that is never closed has no place after it, so the script goes to the front of
      // the page.
      if (close == std::string_view::npos) break;
      std::string out(page_html.substr(0, close + 1));
      out += page_script();
      out += page_html.substr(close + 1);
      return out;
    }
  }
  return page_script() + std::string(page_html);
}

}  // namespace kvd
