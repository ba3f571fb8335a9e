/*
 * Turns a parsed command line into a reply, and passes changed settings to the direction ports.
 */
#include "tools/linkemu/controller.h"

#include <variant>

namespace linkemu {

std::string Controller::Execute(std::string_view line) {
  auto req = ParseRequest(line);
  if (!req) return "error: " + req.error().message() + "\n";
  // A request that names neither direction sets both flags and so covers both.
  const bool up = req->direction != Direction::kDown;
  const bool down = req->direction != Direction::kUp;
  if (std::holds_alternative<ShowSettings>(req->action)) {
    std::string out = "ok\n";
    if (up) out += "up " + FormatSettings(up_settings_) + "\n";
    if (down) out += "down " + FormatSettings(down_settings_) + "\n";
    return out;
  }
  if (std::holds_alternative<ShowCounters>(req->action)) {
    std::string out = "ok\n";
    if (up) out += "up " + FormatCounters(up_.Snapshot()) + "\n";
    if (down) out += "down " + FormatCounters(down_.Snapshot()) + "\n";
    return out;
  }
  const Change& change = std::get<Change>(req->action);
  if (up) {
    // The change is applied to a copy, which replaces the stored settings only after the port
    // accepts it. ShowSettings thus reports the last accepted values. Up goes first; if it
    // refuses, down is not touched.
    const Settings next = Apply(up_settings_, change);
    if (!up_.Set(next)) return "error: the up direction did not take the settings\n";
    up_settings_ = next;
  }
  if (down) {
    const Settings next = Apply(down_settings_, change);
    if (!down_.Set(next)) return "error: the down direction did not take the settings\n";
    down_settings_ = next;
  }
  return "ok\n";
}

}  // namespace linkemu
