#include "base/command_line.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

constexpr StringPiece kLongPrefix = "--";
constexpr StringPiece kShortPrefix = "-";
constexpr StringPiece kSwitchTerminator = "--";
constexpr StringPiece kSwitchValueSeparator = "=";

// A switch as it is written; `text` is the name with its prefix.
struct Switch {
  StringPiece text;
  StringPiece value;

  std::string ToString() const {
    std::string result = text.as_string();
    if (!value.empty()) result.append(kSwitchValueSeparator).append(value);
    return result;
  }
};

size_t GetSwitchPrefixLength(StringPiece text) {
  if (text.starts_with(kLongPrefix)) return kLongPrefix.size();
  return text.starts_with(kShortPrefix) ? kShortPrefix.size() : 0;
}

// Tells switches from arguments, one element after the other.
class SwitchScanner {
 public:
  std::optional<Switch> Scan(StringPiece element) {
    terminated_ |= element == kSwitchTerminator;
    const size_t prefix_length = GetSwitchPrefixLength(element);
    if (terminated_ || prefix_length == 0 || prefix_length == element.size()) return std::nullopt;
    const StringPiece text = element.substr(0, element.find(kSwitchValueSeparator));
    return Switch{text, element.substr(text.size() + kSwitchValueSeparator.size())};
  }

 private:
  bool terminated_ = false;
};

}  // namespace

// Not destroyed at exit, when other threads may still read it.
constinit CommandLine* CommandLine::current_process_commandline_ = nullptr;

CommandLine::CommandLine(NoProgram) {}

CommandLine::CommandLine(const FilePath& program) { SetProgram(program); }

CommandLine::CommandLine(int argc, const char* const* argv) { InitFromArgv(argc, argv); }

CommandLine::CommandLine(const StringVector& argv) { InitFromArgv(argv); }

bool CommandLine::Init(int argc, const char* const* argv) {
  if (InitializedForCurrentProcess()) return false;
  current_process_commandline_ = std::make_unique<CommandLine>(argc, argv).release();
  return true;
}

CommandLine* CommandLine::ForCurrentProcess() { return current_process_commandline_; }

bool CommandLine::InitializedForCurrentProcess() { return current_process_commandline_ != nullptr; }

void CommandLine::Reset() {
  const std::unique_ptr<CommandLine> old(std::exchange(current_process_commandline_, nullptr));
}

void CommandLine::InitFromArgv(int argc, const char* const* argv) {
  InitFromArgv(StringVector(argv, argv + std::max(argc, 0)));
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  CommandLine parsed(argv.empty() ? FilePath() : FilePath(argv.front()));
  parsed.AppendSwitchesAndArguments(argv);
  *this = std::move(parsed);
}

FilePath CommandLine::GetProgram() const { return FilePath(argv_.front()); }

void CommandLine::SetProgram(const FilePath& program) {
  TrimWhitespace(program.value(), kTrimBoth, &argv_.front());
}

bool CommandLine::HasSwitch(StringPiece name) const { return switches_.contains(name); }

std::string CommandLine::GetSwitchValueNative(StringPiece name) const {
  const auto found = switches_.find(name);
  return found == switches_.end() ? std::string() : found->second;
}

std::string CommandLine::GetSwitchValueASCII(StringPiece name) const {
  std::string value = GetSwitchValueNative(name);
  if (IsStringASCII(value)) return value;
  LOG(WARNING) << "Value of switch (" << name << ") must be ASCII.";
  return {};
}

FilePath CommandLine::GetSwitchValuePath(StringPiece name) const {
  return FilePath(GetSwitchValueNative(name));
}

CommandLine::StringVector CommandLine::GetArgs() const {
  StringVector args(argv_.begin() + static_cast<ptrdiff_t>(begin_args_), argv_.end());
  const auto terminator = std::find(args.begin(), args.end(), kSwitchTerminator);
  if (terminator != args.end()) args.erase(terminator);
  return args;
}

void CommandLine::AppendSwitch(StringPiece name) { AppendSwitchNative(name, ""); }

void CommandLine::AppendSwitchPath(StringPiece name, const FilePath& path) {
  AppendSwitchNative(name, path.value());
}

void CommandLine::AppendSwitchASCII(StringPiece name, StringPiece value) {
  AppendSwitchNative(name, value);
}

void CommandLine::AppendSwitchNative(StringPiece switch_text, StringPiece value) {
  const size_t prefix_length = GetSwitchPrefixLength(switch_text);
  std::string element = Switch{switch_text, value}.ToString();
  if (prefix_length == 0) element.insert(0, kLongPrefix);
  switches_.insert_or_assign(switch_text.substr(prefix_length).as_string(), value.as_string());
  argv_.insert(argv_.begin() + static_cast<ptrdiff_t>(begin_args_++), std::move(element));
}

void CommandLine::CopySwitchesFrom(const CommandLine& source, const char* const names[],
                                   size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!source.HasSwitch(names[i])) continue;
    AppendSwitchNative(names[i], source.GetSwitchValueNative(names[i]));
  }
}

void CommandLine::AppendArg(StringPiece text) { AppendArgNative(text); }

void CommandLine::AppendArgNative(StringPiece text) { argv_.push_back(text.as_string()); }

void CommandLine::AppendArgPath(const FilePath& path) { AppendArgNative(path.value()); }

void CommandLine::AppendArguments(const CommandLine& other, bool include_program) {
  if (include_program) SetProgram(other.GetProgram());
  AppendSwitchesAndArguments(other.argv_);
}

void CommandLine::PrependWrapper(StringPiece wrapper) {
  const StringVector words = SplitString(wrapper, " ", kTrimWhitespace, kKeepEmptyParts);
  argv_.insert(argv_.begin(), words.begin(), words.end());
  begin_args_ += words.size();
}

std::string CommandLine::GetCommandLineStringInternal(bool quote_placeholders) const {
  const std::string arguments = GetArgumentsStringInternal(quote_placeholders);
  return arguments.empty() ? argv_.front() : argv_.front() + ' ' + arguments;
}

std::string CommandLine::GetArgumentsStringInternal(bool /*quote_placeholders*/) const {
  StringVector words;
  SwitchScanner scanner;
  for (size_t i = 1; i < argv_.size(); ++i) {
    const std::optional<Switch> found = scanner.Scan(argv_[i]);
    words.push_back(found ? found->ToString() : argv_[i]);
  }
  return JoinString(words, " ");
}

// Takes a copy, because a command line may be appended to itself.
void CommandLine::AppendSwitchesAndArguments(StringVector argv) {
  SwitchScanner scanner;
  for (size_t i = 1; i < argv.size(); ++i) {
    const StringPiece element = TrimWhitespaceASCII(argv[i], kTrimBoth);
    if (const std::optional<Switch> found = scanner.Scan(element)) {
      AppendSwitchNative(found->text, found->value);
    } else {
      AppendArgNative(element);
    }
  }
}

}  // namespace base
