#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kvd {

// The page socket's wire format, written and read here only:
//   page -> program  {"id":<int>,"cmd":"<name>","args":{...}}
//   program -> page  {"id":<int>,"ok":true,"result":<json>}
//                    {"id":<int>,"ok":false,"error":"<text>"}
//                    {"event":"<name>","payload":<json>}

// The reply to one command: a JSON result, or an error text.
struct CommandReply {
  bool ok = false;
  nlohmann::ordered_json result;  // ordered: a Status keeps its member order
  std::string error;
};

// One call from a page. A call without a command name still gets an answer.
struct PageCall {
  nlohmann::json id;
  std::optional<std::string> cmd;
  nlohmann::json args = nlohmann::json::object();
};

// Nothing when the text is not a call at all (not JSON, not an object, no
// integer id): such text gets no answer.
std::optional<PageCall> read_page_call(std::string_view text);

// The answer to a call with that id.
std::string reply_text(const nlohmann::json& id, const CommandReply& reply);

// An event for every page; the payload is JSON text already.
std::string event_text(std::string_view event, std::string_view payload_json);

}  // namespace kvd
