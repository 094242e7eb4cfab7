#include "common/util/test_case_util.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "base/logging.h"
#include "common/conf/config_text.h"
#include "common/util/parameter_item.h"
#include "common/util/process_exit.h"

namespace {

constexpr std::string_view kTickMark = "[T=";
constexpr std::string_view kEndMark = "End:";
constexpr std::string_view kParameterMark = "param.";

}  // namespace

void TestCaseUtil::SetTestCaseFile(const char* path, bool at_start_up) {
  if (!script_.is_open()) {
    if (!script_.Open(path)) {
      std::cout << "open param file " << path << " failed !" << std::endl;
      return;
    }
    file_name_ = path;
  }
  at_start_up_ = at_start_up;
  UpdateTestCaseParam();
  at_start_up_ = false;
}

void TestCaseUtil::ApplySettingsFile(const char* path, bool at_start_up) {
  settings_only_ = true;
  SetTestCaseFile(path, at_start_up);
}

void TestCaseUtil::UpdateTestCaseParam() {
  while (const auto line = script_.NextLine()) {
    if (settings_only_ && (line->starts_with(kTickMark) || line->starts_with(kEndMark))) {
      return StopAtTick(line->starts_with(kTickMark) &&
                        kry::ConfigTextToUint32(line->substr(kTickMark.size())) <= current_tick_);
    }
    if (line->starts_with(kTickMark)) {
      return WaitForTick(kry::ConfigTextToUint32(line->substr(kTickMark.size())));
    }
    if (line->starts_with(kEndMark)) {
      return WaitForEnd(kry::ConfigTextToUint32(line->substr(kEndMark.size())));
    }
    if (line->starts_with(kParameterMark)) ChangeParameter(line->substr(kParameterMark.size()));
  }
}

void TestCaseUtil::StepNextTick(unsigned tick) {
  current_tick_ = tick;
  if (tick == wait_tick_) UpdateTestCaseParam();
}

void TestCaseUtil::WaitForTick(unsigned tick) {
  wait_tick_ = tick;
  if (wait_tick_ > current_tick_) return;
  std::cout << Position() << "  error ,current_tick = " << current_tick_
            << " current_wait_tick = " << wait_tick_ << std::endl;
  ExitProcess(EXIT_SUCCESS);
}

void TestCaseUtil::WaitForEnd(unsigned tick) {
  end_tick_ = wait_tick_ = tick;
  std::cout << Position() << " end tick " << end_tick_ << std::endl;
}

void TestCaseUtil::ChangeParameter(const std::string& assignment) {
  const size_t equals = assignment.find('=');
  const size_t colon = assignment.find(':');
  if (equals == std::string::npos || colon > equals) {
    std::cout << (equals == std::string::npos ? "" : "\n") << "case file line  "
              << script_.line_number() << "error ,missed = !!!" << std::endl;
    return;
  }
  const std::string group = assignment.substr(0, colon);
  const std::string key = assignment.substr(colon + 1, equals - colon - 1);
  const std::string value = assignment.substr(equals + 1);
  VLOG(0) << Position() << " change param " << group << ":" << key;
  if (!ParameterItem::handlerParameterChange(group.c_str(), key.c_str(), value.c_str()) &&
      at_start_up_) {
    ExitProcess(EXIT_FAILURE);
  }
}

void TestCaseUtil::StopAtTick(bool past) {
  const std::string where = file_name_ + " line " + std::to_string(script_.line_number());
  if (!past) {
    LOG(WARNING) << where << ": a parameter file is applied up to its first tick or end mark";
    return;
  }
  // In a script such a tick ends the run; here it would end the program, with the status of a
  // finished run, for a line of settings.
  LOG(ERROR) << where << ": a tick that is not in the future; the lines from here on are not "
             << "applied";  // Errors also reach standard error.
  if (at_start_up_) ExitProcess(EXIT_FAILURE);
}

std::string TestCaseUtil::Position() const {
  return "\ncase file " + file_name_ + " line " + std::to_string(script_.line_number());
}
