#include "platform/launchers/common/launcher.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "base/byte_io.h"
#include "base/command_line.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/strings/string_split.h"
#include "common/util/log_file.h"
#include "common/util/process_exit.h"
#include "common/util/test_case_util.h"
#include "platform/endpoint_system.h"

namespace platform {
namespace {

constexpr int kUsageError = 2;
constexpr char kSharedUsage[] =
    R"(  --parameters=FILE       settings, as lines "param.group:key=value", read once at start-up;
                          a value that its parameter refuses ends the program with status 1
  --log=FILE              the whole log, moved to FILE.bak at system:ue_max_log_size bytes;
                          without it only warnings appear, on standard error
  --v=LEVEL, --vmodule=LIST  verbose log lines
  --help
)";

const base::CommandLine& Switches() { return *base::CommandLine::ForCurrentProcess(); }

// The rotation reopens the log by its name, from any thread, until the very end of the process.
constinit base::LeakyLazyInstance<std::string> g_log_path;

}  // namespace

Launcher::Launcher(int argc, char** argv, std::string usage)
    : usage_(std::move(usage) + kSharedUsage) {
  std::signal(SIGINT, ShutdownApplication);
  std::signal(SIGQUIT, ShutdownApplication);
  std::signal(SIGPIPE, SIG_IGN);
  base::CommandLine::Init(argc, argv);
  if (Has("help")) {
    std::fputs(usage_.c_str(), stdout);
    ExitProcess(EXIT_SUCCESS);
  }
  CheckSwitches();
  SetUpLogging();
  ApplyParameters();
}

// Values are never quoted, in case someone has put a key there.
void Launcher::CheckSwitches() const {
  if (!Switches().GetArgs().empty()) Refuse("a value needs the form --name=value");
  for (const auto& [name, value] : Switches().GetSwitches()) {
    if (usage_.find("--" + name + "=") == std::string::npos) Refuse("unknown switch --" + name);
  }
}

void Launcher::SetUpLogging() const {
  if (!Has("log")) {
    logging::InitLogging({});
    logging::SetMinLogLevel(logging::kWarning);
    return;
  }
  std::string& path = g_log_path.Get();
  path = Text("log");
  static constinit logging::LoggingSettings settings{.destination = logging::kLogToFile};
  settings.log_file = path.c_str();
  if (!logging::InitLogging(settings)) Refuse("cannot write " + path);
  // The prefix that a rotation sets, so that the lines look alike on both sides of it.
  logging::SetLogItems(/*process_id=*/false, /*thread_id=*/true, /*timestamp=*/true,
                       /*tick_count=*/false);
  // At system:ue_max_log_size the log becomes FILE.bak, and a new one begins.
  logging::SetLogSettings(&settings);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);
}

void Launcher::ApplyParameters() const {
  if (!Has("parameters")) return;
  const std::string path = Text("parameters");
  if (access(path.c_str(), R_OK) != 0) Refuse("cannot read " + path);
  // A folder opens, and reads as no lines at all. A pipe is read as a file.
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) Refuse("cannot read " + path + ": a folder");
  TestCaseUtil().ApplySettingsFile(path.c_str(), /*at_start_up=*/true);
}

bool Launcher::Has(const char* name) const { return Switches().HasSwitch(name); }

void Launcher::Refuse(const std::string& problem) const {
  std::fprintf(stderr, "%s\n\n%s", problem.c_str(), usage_.c_str());
  ExitProcess(kUsageError);
}

std::string Launcher::Text(const char* name, std::optional<std::string> fallback) const {
  if (!Has(name) && fallback) return *fallback;
  const std::string text = Switches().GetSwitchValueNative(name);
  if (text.empty()) Refuse(std::string("--") + name + " needs a value");
  return text;
}

std::vector<std::string> Launcher::List(const char* name) const {
  return base::SplitString(Text(name), ",", base::kKeepWhitespace, base::kKeepEmptyParts);
}

uint64_t Launcher::ToNumber(const char* name, std::string_view text, uint64_t least,
                            uint64_t most) const {
  const bool hexadecimal = text.starts_with("0x");
  if (hexadecimal) text.remove_prefix(2);
  uint64_t number = 0;
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, number, hexadecimal ? 16 : 10);
  if (error != std::errc() || rest != end || number < least || number > most) {
    Refuse(std::string("--") + name + " needs a number from " + std::to_string(least) + " to " +
           std::to_string(most));
  }
  return number;
}

uint64_t Launcher::Number(const char* name, uint64_t least, uint64_t most,
                          std::optional<uint64_t> fallback) const {
  return !Has(name) && fallback ? *fallback : ToNumber(name, Text(name), least, most);
}

uint32_t Launcher::HostId(const char* name) const { return Number(name, 1, kLargestHostId); }

std::vector<uint32_t> Launcher::HostIds(const char* name) const {
  std::vector<uint32_t> ids;
  for (const std::string& id : List(name)) ids.push_back(ToNumber(name, id, 1, kLargestHostId));
  return ids;
}

net::IPAddressNumber Launcher::ToIp(const char* name, const std::string& text) const {
  in_addr ip{};
  if (inet_pton(AF_INET, text.c_str(), &ip) != 1) {
    Refuse(std::string("--") + name + " needs a dotted IPv4 address");
  }
  return net::IPAddressNumber(base::AsBytes(&ip, sizeof ip));
}

net::IPAddressNumber Launcher::Ip(const char* name, const char* fallback) const {
  return ToIp(name, Text(name, fallback));
}

net::IPEndPoint Launcher::ToAddress(const char* name, const std::string& text) const {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) Refuse(std::string("--") + name + " needs the form IP:PORT");
  return {ToIp(name, text.substr(0, colon)),
          static_cast<uint16_t>(ToNumber(name, text.substr(colon + 1), 1, UINT16_MAX))};
}

net::IPEndPoint Launcher::Address(const char* name) const { return ToAddress(name, Text(name)); }

std::vector<net::IPEndPoint> Launcher::Addresses(const char* name) const {
  std::vector<net::IPEndPoint> addresses;
  for (const std::string& address : List(name)) addresses.push_back(ToAddress(name, address));
  return addresses;
}

void Announce(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void ServeForEver() {
  for (;;) pause();
}

}  // namespace platform
