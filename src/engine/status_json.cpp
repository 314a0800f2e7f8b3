/*
 * Turns the Status record into the text of a status event, and a set of pitch classes into the
 * list a log line shows.
 */
#include "engine/status_json.hpp"

#include <nlohmann/json.hpp>

namespace kvd {
namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string status_json(const Status& status) {
  // Made an array from the start: a default value would be null, and an empty set must read [].
  nlohmann::ordered_json flats = nlohmann::ordered_json::array();
  status.flats.for_each([&](std::uint8_t pc) { flats.push_back(pc); });

  // An ordered_json keeps the order of insertion, so these assignments fix the member order.
  nlohmann::ordered_json j;
  j["keyboard"] = optional_text(status.keyboard);
  j["keyboards_available"] = status.keyboards_available;
  j["output"] = optional_text(status.output);
  j["output_error"] = optional_text(status.output_error);
  j["iphone"] = optional_text(status.iphone);
  j["android_connected"] = status.android_connected;
  j["flats"] = std::move(flats);
  j["transpose"] = status.transpose;
  // The default handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string flats_list_text(PitchClassSet flats) {
  std::string text = "[";
  flats.for_each([&](std::uint8_t pc) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(pc);
  });
  text += ']';
  return text;
}

}  // namespace kvd
