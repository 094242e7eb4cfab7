#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/strings/stringpiece.h"

namespace base {

// A program, its switches ("--name=value", "-name") and its plain arguments. A value needs the "=",
// the last repeat of a switch wins, and "--" ends the switches.
//
// A plain value. The process's own command line is set up by `main` before any thread starts, and
// is only read after that.
class CommandLine {
 public:
  using StringVector = std::vector<std::string>;
  using SwitchMap = std::map<std::string, std::string, std::less<>>;

  enum NoProgram { NO_PROGRAM };

  explicit CommandLine(NoProgram);
  explicit CommandLine(const FilePath& program);
  CommandLine(int argc, const char* const* argv);
  explicit CommandLine(const StringVector& argv);

  // False, with nothing changed, when the process already has its command line.
  static bool Init(int argc, const char* const* argv);
  // Null before `Init`.
  static CommandLine* ForCurrentProcess();
  static bool InitializedForCurrentProcess();
  static void Reset();

  void InitFromArgv(int argc, const char* const* argv);
  void InitFromArgv(const StringVector& argv);

  // The program, then the switches, then the arguments.
  const StringVector& argv() const { return argv_; }

  FilePath GetProgram() const;
  void SetProgram(const FilePath& program);

  // Names are case-sensitive and have no prefix. An absent switch has an empty value.
  bool HasSwitch(StringPiece name) const;
  std::string GetSwitchValueNative(StringPiece name) const;
  // Empty, with a warning, when the value is not ASCII.
  std::string GetSwitchValueASCII(StringPiece name) const;
  FilePath GetSwitchValuePath(StringPiece name) const;
  const SwitchMap& GetSwitches() const { return switches_; }
  StringVector GetArgs() const;

  void AppendSwitch(StringPiece name);
  void AppendSwitchPath(StringPiece name, const FilePath& path);
  void AppendSwitchASCII(StringPiece name, StringPiece value);
  // `switch_text` may come with its prefix or without.
  void AppendSwitchNative(StringPiece switch_text, StringPiece value);
  void CopySwitchesFrom(const CommandLine& source, const char* const names[], size_t count);

  void AppendArg(StringPiece text);
  void AppendArgNative(StringPiece text);
  void AppendArgPath(const FilePath& path);
  void AppendArguments(const CommandLine& other, bool include_program);

  // Puts a command such as "gdb --args" before the program.
  void PrependWrapper(StringPiece wrapper);

  // For people to read: nothing is quoted, whatever `quote_placeholders` says.
  std::string GetCommandLineStringInternal(bool quote_placeholders) const;
  std::string GetArgumentsStringInternal(bool quote_placeholders) const;

 private:
  void AppendSwitchesAndArguments(StringVector argv);

  static CommandLine* current_process_commandline_;

  StringVector argv_{std::string()};
  SwitchMap switches_;
  size_t begin_args_ = 1;
};

}  // namespace base
