/*
 * Checks how a request is sorted into a route from its method, target, Host, Origin and upgrade
 * flag, first for the page guarded by a query token, then for the phone page whose key sits in its
 * path. The first classifier tells Forbidden, NotFound and BadMethod apart, while the phone one
 * gives NotFound for each refusal in its table. The tests between them cover making a token,
 * reading a query parameter and putting a script into a page, and the last one feeds a run of
 * times to a call limiter.
 */
#include <gtest/gtest.h>

#include "engine/maqam_presets.hpp"
#include "shell/page_routes.hpp"

namespace kvd {
namespace {

// The port and the token are spelled out again as literals in the constants and rows below, so a
// change here has to be made there too.
constexpr std::uint16_t PORT = 41234;
constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

struct RouteCase {
  const char* name;
  // The order is method, target, Host, Origin, upgrade; `{}` and `std::nullopt` in the Origin
  // place both mean that none was sent.
  PageRequest request;
  PageRoute expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase; a failure then prints the case name.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class PageRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PageRoutes, Classify) {
  EXPECT_EQ(classify_page_request(GetParam().request, PORT, TOKEN), GetParam().expected);
}

const std::string_view HOST = "127.0.0.1:41234";
const std::string_view ORIGIN = "http://127.0.0.1:41234";
const std::string_view GOOD = "/?token=0123456789abcdef0123456789abcdef";
const std::string_view GOOD_WS = "/bridge?token=0123456789abcdef0123456789abcdef";

// The rows fix which check wins. An unknown path is Forbidden without the token and NotFound with
// it, so the token is judged first there. The icon needs no token but still needs the right Host.
// The bridge needs token, Origin and upgrade together, and lacking just the upgrade gives
// NotFound. `wrong_token` differs from TOKEN in its last digit only. The case names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Requests, PageRoutes,
    ::testing::Values(
        RouteCase{"page", {"GET", GOOD, HOST, std::nullopt, false}, PageRoute::Index},
        RouteCase{"page_with_more_query",
                  {"GET", "/?x=1&token=0123456789abcdef0123456789abcdef&y", HOST, {}, false},
                  PageRoute::Index},
        RouteCase{"icon_without_token", {"GET", "/icon.png", HOST, {}, false}, PageRoute::Icon},
        RouteCase{"bridge", {"GET", GOOD_WS, HOST, ORIGIN, true}, PageRoute::Socket},
        RouteCase{"no_token", {"GET", "/", HOST, {}, false}, PageRoute::Forbidden},
        RouteCase{"empty_token", {"GET", "/?token=", HOST, {}, false}, PageRoute::Forbidden},
        RouteCase{"wrong_token",
                  {"GET", "/?token=0123456789abcdef0123456789abcdee", HOST, {}, false},
                  PageRoute::Forbidden},
        RouteCase{"token_prefix",
                  {"GET", "/?token=0123456789abcdef", HOST, {}, false},
                  PageRoute::Forbidden},
        RouteCase{"unknown_path_without_token",
                  {"GET", "/etc/passwd", HOST, {}, false},
                  PageRoute::Forbidden},
        RouteCase{"unknown_path_with_token",
                  {"GET", "/x?token=0123456789abcdef0123456789abcdef", HOST, {}, false},
                  PageRoute::NotFound},
        RouteCase{
            "foreign_host", {"GET", GOOD, "evil.example:41234", {}, false}, PageRoute::Forbidden},
        RouteCase{
            "localhost_name", {"GET", GOOD, "localhost:41234", {}, false}, PageRoute::Forbidden},
        RouteCase{
            "host_other_port", {"GET", GOOD, "127.0.0.1:80", {}, false}, PageRoute::Forbidden},
        RouteCase{"missing_host", {"GET", GOOD, "", {}, false}, PageRoute::Forbidden},
        RouteCase{"icon_foreign_host",
                  {"GET", "/icon.png", "evil.example", {}, false},
                  PageRoute::Forbidden},
        RouteCase{"bridge_without_origin",
                  {"GET", GOOD_WS, HOST, std::nullopt, true},
                  PageRoute::Forbidden},
        RouteCase{"bridge_foreign_origin",
                  {"GET", GOOD_WS, HOST, "http://evil.example", true},
                  PageRoute::Forbidden},
        RouteCase{"bridge_null_origin", {"GET", GOOD_WS, HOST, "null", true}, PageRoute::Forbidden},
        RouteCase{"bridge_wrong_token",
                  {"GET", "/bridge?token=00000000000000000000000000000000", HOST, ORIGIN, true},
                  PageRoute::Forbidden},
        RouteCase{
            "bridge_without_upgrade", {"GET", GOOD_WS, HOST, ORIGIN, false}, PageRoute::NotFound},
        RouteCase{"post", {"POST", GOOD, HOST, {}, false}, PageRoute::BadMethod}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PageToken, IsThirtyTwoHexCharactersAndNewEachTime) {
  const Result<std::string> made_a = make_page_token();
  const Result<std::string> made_b = make_page_token();
  // Stops here on failure, before `value()` is asked of a result that holds none.
  ASSERT_TRUE(made_a.ok()) << made_a.failure().description;
  ASSERT_TRUE(made_b.ok()) << made_b.failure().description;
  const std::string& a = made_a.value();
  const std::string& b = made_b.value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(QueryParameter, FindsExactNameOnly) {
  EXPECT_EQ(query_parameter("/?token=abc", "token"), "abc");
  EXPECT_EQ(query_parameter("/?xtoken=abc&token=d", "token"), "d");
  // A name without `=` is present with an empty value, which differs from the `std::nullopt` of an
  // absent one.
  EXPECT_EQ(query_parameter("/?token", "token"), "");
  EXPECT_EQ(query_parameter("/", "token"), std::nullopt);
  EXPECT_EQ(query_parameter("/?a=1&b=2", "token"), std::nullopt);
}

TEST(BridgeScript, RunsBeforeThePagesOwnScripts) {
  // The upper-case tag with an attribute shows that the head is found whatever its case and
  // attributes.
  const std::string page = "<!doctype html><html><HEAD lang=x><script>mine()</script></head>";
  const std::string out = inject_page_script(page);
  const auto bridge_at = out.find("window.korvanda");
  ASSERT_NE(bridge_at, std::string::npos);
  EXPECT_LT(out.find("<HEAD lang=x>"), bridge_at);
  EXPECT_LT(bridge_at, out.find("mine()"));

  const std::string headless = inject_page_script("<header></header><script>mine()</script>");
  EXPECT_LT(headless.find("window.korvanda"), headless.find("mine()"));
  // `</script>` is 9 characters long, so an offset of 10 leaves exactly one character between the
  // injected script and `<header>`. The script goes in front of the whole text, and `<header>` is
  // not mistaken for `<head>`.
  EXPECT_EQ(headless.find("<header>"), headless.find("</script>") + 10);
}

// The page shows the presets the engine knows, in the engine's order: the
// names reach it through the page script, so no copy of them can drift.
TEST(BridgeScript, CarriesTheEnginesMaqamPresets) {
  const std::string out = inject_page_script("<head></head>");
  std::string expected = "maqams: Object.freeze([";
  for (const MaqamPreset& preset : MAQAM_PRESETS) {
    // The text ends in `[` only before the first name, so commas fall between names and none at
    // the front.
    if (expected.back() != '[') expected += ",";
    expected += "\"" + std::string(preset.name) + "\"";
  }
  expected += "])";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(out.find("MAQAMS"), std::string::npos);  // the placeholder is gone
}

}  // namespace
}  // namespace kvd

namespace kvd {
namespace {

// An empty key would make the bare `/phone/` equal to prefix plus key, which is why the last check
// asks for NotFound there.
TEST(PhoneRoutes, OnlyTheCurrentKeyOnTheListenersOwnHostAndOrigin) {
  const std::vector<std::string> addresses{"192.168.1.20", "10.0.0.5"};
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string page = "/phone/" + key;
  const std::string ws = page + "/ws";
  struct Case {
    const char* method;
    std::string target;
    const char* host;
    std::optional<std::string_view> origin;
    bool upgrade;
    PageRoute expected;
  };
  // Either address opens the page, but only with port 9210, the one passed to the classifier. The
  // socket path needs the upgrade, and the page path refuses it even with a matching Origin.
  // `key.substr(1)` is one digit short.
  const Case cases[] = {
      {"GET", page, "192.168.1.20:9210", std::nullopt, false, PageRoute::Index},
      {"GET", page, "10.0.0.5:9210", std::nullopt, false, PageRoute::Index},
      {"GET", ws, "10.0.0.5:9210", "http://10.0.0.5:9210", true, PageRoute::Socket},
      // The origin is the page the socket's own Host serves.
      {"GET", ws, "10.0.0.5:9210", "http://192.168.1.20:9210", true, PageRoute::NotFound},
      {"GET", ws, "10.0.0.5:9210", std::nullopt, true, PageRoute::NotFound},
      {"GET", ws, "10.0.0.5:9210", "http://evil.example", true, PageRoute::NotFound},
      {"GET", ws, "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", page, "10.0.0.5:9210", "http://10.0.0.5:9210", true, PageRoute::NotFound},
      {"GET", page, "10.0.0.5:9211", std::nullopt, false, PageRoute::NotFound},
      {"GET", page, "127.0.0.1:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", page, "evil.example", std::nullopt, false, PageRoute::NotFound},
      {"POST", page, "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", "/phone/" + std::string(32, '0'), "10.0.0.5:9210", std::nullopt, false,
       PageRoute::NotFound},
      {"GET", "/phone/" + key.substr(1), "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", "/phone/", "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", "/?token=" + key, "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
      {"GET", "/icon.png", "10.0.0.5:9210", std::nullopt, false, PageRoute::NotFound},
  };
  for (const Case& c : cases) {
    const PageRequest request{c.method, c.target, c.host, c.origin, c.upgrade};
    EXPECT_EQ(classify_phone_request(request, 9210, addresses, key), c.expected)
        << c.method << " " << c.target << " host " << c.host;
  }
  // With no key yet nothing opens.
  EXPECT_EQ(classify_phone_request({"GET", "/phone/", "10.0.0.5:9210", std::nullopt, false}, 9210,
                                   addresses, ""),
            PageRoute::NotFound);
}

TEST(CallRate, AllowsTheLimitInEachSecondFromItsFirstCall) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point t0{std::chrono::seconds(100)};
  CallRate rate(3);
  struct Step {
    milliseconds at;
    bool allowed;
  };
  // One limiter takes all the steps, so their order matters. Calls at 0, 10 and 20 ms use up the
  // first second, and 1000 ms opens the next. The call at 1001 ms tells a fixed second from a
  // sliding one, which would still count 10, 20 and 1000 and refuse it.
  const Step steps[] = {
      {milliseconds(0), true},
      {milliseconds(10), true},
      {milliseconds(20), true},
      {milliseconds(30), false},
      {milliseconds(999), false},
      {milliseconds(1000), true},
      {milliseconds(1001), true},
      {milliseconds(1500), true},
      {milliseconds(1600), false},
      // A clock that seems to go back starts a new second.
      {milliseconds(500), true},
  };
  for (const Step& s : steps) EXPECT_EQ(rate.allow(t0 + s.at), s.allowed) << s.at.count();
}

}  // namespace
}  // namespace kvd
