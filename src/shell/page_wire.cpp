/*
 * Turns a page's message into a checked call, and a command's outcome or an event into the text
 * sent back, keeping no state between calls.
 */
#include "shell/page_wire.hpp"

namespace kvd {
namespace {

// Invalid UTF-8 in a result or error text becomes U+FFFD; the default handler would make dump
// throw.
constexpr auto REPLACE = nlohmann::json::error_handler_t::replace;

}  // namespace

std::optional<PageCall> read_page_call(std::string_view text) {
  nlohmann::json call = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, bad JSON parses to a discarded value, which is no object either.
  if (!call.is_object()) return std::nullopt;
  const auto id = call.find("id");
  if (id == call.end() || !id->is_number_integer()) return std::nullopt;
  PageCall out;
  out.id = *id;
  if (const auto cmd = call.find("cmd"); cmd != call.end() && cmd->is_string()) {
    out.cmd = cmd->get<std::string>();
  }
  if (const auto args = call.find("args"); args != call.end()) out.args = std::move(*args);
  return out;
}

std::string reply_text(const nlohmann::json& id, const CommandReply& reply) {
  std::string out = "{\"id\":" + id.dump();
  if (reply.ok) {
    out += ",\"ok\":true,\"result\":" + reply.result.dump(-1, ' ', false, REPLACE) + "}";
  } else {
    out += ",\"ok\":false,\"error\":" + nlohmann::json(reply.error).dump(-1, ' ', false, REPLACE) +
           "}";
  }
  return out;
}

std::string event_text(std::string_view event, std::string_view payload_json) {
  std::string text;
  // The fixed text around the two parts is 10 + 12 + 1 = 23 bytes, so 24 spares a reallocation.
  text.reserve(event.size() + payload_json.size() + 24);
  text.append("{\"event\":\"").append(event).append("\",\"payload\":");
  text.append(payload_json).append("}");
  return text;
}

}  // namespace kvd
