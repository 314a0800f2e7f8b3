/*
 * Checks the JSON text that passes between the page and the program: which incoming texts count as
 * a call, and the exact text of the replies and events going back. Text that is no call at all
 * yields nothing, while one with a usable id but a missing or bad command still counts as a call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/page_wire.hpp"

namespace kvd {
namespace {

using json = nlohmann::json;

TEST(PageWire, WhatCountsAsACall) {
  struct Case {
    const char* text;
    bool is_call;
    std::optional<std::string> cmd;
    json args;
  };
  // An integer id makes a call, negative ones included; 1.5 and "1" do not. Missing args become an
  // empty object.
  const Case cases[] = {
      {R"({"id":7,"cmd":"nudge_transpose","args":{"delta":1}})",
       true,
       "nudge_transpose",
       {{"delta", 1}}},
      {R"({"id":-3,"cmd":"get_status"})", true, "get_status", json::object()},
      {R"({"id":1,"args":{}})", true, std::nullopt, json::object()},  // answered with an error
      {R"({"id":1,"cmd":5})", true, std::nullopt, json::object()},
      {R"({"id":1.5,"cmd":"get_status"})", false, std::nullopt, nullptr},
      {R"({"id":"1","cmd":"get_status"})", false, std::nullopt, nullptr},
      {R"({"cmd":"get_status"})", false, std::nullopt, nullptr},
      {R"([1,2])", false, std::nullopt, nullptr},
      {R"({"id":1,"cmd":"get_status")", false, std::nullopt, nullptr},
      {"", false, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const auto call = read_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.is_call) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->cmd, c.cmd) << c.text;
    EXPECT_EQ(call->args, c.args) << c.text;
  }
}

TEST(PageWire, RepliesAndEventsAreWrittenCompactly) {
  nlohmann::ordered_json status;
  status["keyboard"] = nullptr;
  status["transpose"] = 2;
  EXPECT_EQ(reply_text(7, {true, status, {}}),
            R"({"id":7,"ok":true,"result":{"keyboard":null,"transpose":2}})");
  EXPECT_EQ(reply_text(-3, {false, nullptr, "unknown command `x` \"quoted\""}),
            R"({"id":-3,"ok":false,"error":"unknown command `x` \"quoted\""})");
  // The lone byte 0xFF is not valid UTF-8, so it is written as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(reply_text(1, {false, nullptr, std::string("bad \xFF")}),
            "{\"id\":1,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
  EXPECT_EQ(event_text("note", "[60,62,-50]"), R"({"event":"note","payload":[60,62,-50]})");
}

}  // namespace
}  // namespace kvd
