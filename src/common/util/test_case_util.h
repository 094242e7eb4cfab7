#pragma once

#include <string>

#include "common/util/config_line_reader.h"

// Runs a script of parameter changes that are timed in ticks:
//
//   param.system:logLevel=1   # applied at once
//   [T=10]                    # waits for tick 10
//   param.system:logLevel=2
//   End:20                    # marks the last tick, and waits for it
//
// A "[T=" tick that is not in the future ends the process with status 0, which is how a script ends
// a run. Used by its owner's thread only, and the changes run on that thread.
class TestCaseUtil {
 public:
  // Opens the script, unless one is open, and applies its lines up to the next tick mark. A value
  // that a parameter refuses is kept out, after an error line; at start-up it also ends the process
  // with status 1, since the program would otherwise run with a setting that it was not given.
  void SetTestCaseFile(const char* path, bool at_start_up = false);
  // Applies a parameter file, which is read at once: its lines up to the first "[T=" or "End:"
  // line, after a warning that names that line. A tick that is not in the future is refused like
  // a value, rather than ending the process: at start-up the process ends with status 1, later
  // an error line says so and the process goes on.
  void ApplySettingsFile(const char* path, bool at_start_up);
  void UpdateTestCaseParam();
  void StepNextTick(unsigned tick);
  bool End() const { return current_tick_ == end_tick_; }

 private:
  static constexpr unsigned kNoEndTick = 0x0fff'ffff;

  void WaitForTick(unsigned tick);
  void WaitForEnd(unsigned tick);
  void ChangeParameter(const std::string& assignment);
  void StopAtTick(bool past);
  std::string Position() const;

  ConfigLineReader script_;
  std::string file_name_;
  unsigned end_tick_ = kNoEndTick;
  unsigned wait_tick_ = 0;
  unsigned current_tick_ = 0;
  bool at_start_up_ = false;
  bool settings_only_ = false;
};
