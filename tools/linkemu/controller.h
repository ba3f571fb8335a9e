// The control commands of a running emulator: reads a command line, changes the settings of one
// or both directions and answers with the reply text (see settings.h for the commands). It keeps
// the settings of both directions and pushes a complete new Settings to a direction's port.
// Runs on the control thread only.
#pragma once

#include <string>
#include <string_view>

#include "tools/linkemu/settings.h"

namespace linkemu {

// What the controller needs of one direction of the running link.
class DirectionPort {
 public:
  virtual ~DirectionPort() = default;
  // Hands the direction its new settings and returns once they are in force; false when the
  // direction did not take them in time.
  [[nodiscard]] virtual bool Set(const Settings& settings) = 0;
  virtual Counters Snapshot() = 0;
};

class Controller {
 public:
  Controller(DirectionPort& up, DirectionPort& down, const Settings& up_settings,
             const Settings& down_settings)
      : up_(up), down_(down), up_settings_(up_settings), down_settings_(down_settings) {}

  // Executes one command line. The reply is "ok\n" plus answer lines, or "error: <reason>\n";
  // a bad command changes nothing.
  std::string Execute(std::string_view line);

  const Settings& up_settings() const { return up_settings_; }
  const Settings& down_settings() const { return down_settings_; }

 private:
  DirectionPort& up_;
  DirectionPort& down_;
  Settings up_settings_;
  Settings down_settings_;
};

}  // namespace linkemu
