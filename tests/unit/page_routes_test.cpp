#include <gtest/gtest.h>

#include "engine/maqam_presets.hpp"
#include "shell/page_routes.hpp"

namespace kvd {
namespace {

constexpr std::uint16_t PORT = 41234;
constexpr std::string_view TOKEN = "0123456789abcdef0123456789abcdef";

struct RouteCase {
  const char* name;
  PageRequest request;
  PageRoute expected;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class PageRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(PageRoutes, Classify) {
  EXPECT_EQ(classify_page_request(GetParam().request, PORT, TOKEN), GetParam().expected);
}

const std::string_view HOST = "127.0.0.1:41234";
const std::string_view ORIGIN = "http://127.0.0.1:41234";
const std::string_view GOOD = "/?token=0123456789abcdef0123456789abcdef";
const std::string_view GOOD_WS = "/bridge?token=0123456789abcdef0123456789abcdef";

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
  EXPECT_EQ(query_parameter("/?token", "token"), "");
  EXPECT_EQ(query_parameter("/", "token"), std::nullopt);
  EXPECT_EQ(query_parameter("/?a=1&b=2", "token"), std::nullopt);
}

TEST(BridgeScript, RunsBeforeThePagesOwnScripts) {
  const std::string page = "<!doctype html><html><HEAD lang=x><script>mine()</script></head>";
  const std::string out = inject_page_script(page);
  const auto bridge_at = out.find("window.korvanda");
  ASSERT_NE(bridge_at, std::string::npos);
  EXPECT_LT(out.find("<HEAD lang=x>"), bridge_at);
  EXPECT_LT(bridge_at, out.find("mine()"));

  const std::string headless = inject_page_script("<header></header><script>mine()</script>");
  EXPECT_LT(headless.find("window.korvanda"), headless.find("mine()"));
  EXPECT_EQ(headless.find("<header>"), headless.find("</script>") + 10);
}

// The page shows the presets the engine knows, in the engine's order: the
// names reach it through the page script, so no copy of them can drift.
TEST(BridgeScript, CarriesTheEnginesMaqamPresets) {
  const std::string out = inject_page_script("<head></head>");
  std::string expected = "maqams: Object.freeze([";
  for (const MaqamPreset& preset : MAQAM_PRESETS) {
    if (expected.back() != '[') expected += ",";
    expected += "\"" + std::string(preset.name) + "\"";
  }
  expected += "])";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_EQ(out.find("MAQAMS"), std::string::npos);  // the placeholder is gone
}

}  // namespace
}  // namespace kvd
