#include "support/gateway/gateway_process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/wait.h"

namespace test {
namespace {

namespace fs = std::filesystem;

constexpr char kLogRoot[] = "logs";
constexpr size_t kQuotedSize = 16 * 1024;

std::string Lines(const std::map<std::string, std::string>& entries, const std::string& prefix) {
  std::string text;
  for (const auto& [key, value] : entries) text += prefix + key + "=" + value + "\n";
  return text;
}

std::string Tail(const std::string& text) {
  return text.substr(text.size() - std::min(text.size(), kQuotedSize));
}

}  // namespace

void GatewayProcess::WriteConfiguration(const GatewaySettings& settings) const {
  std::map<std::string, std::string> config = settings.config;
  config.insert({{"log_root", kLogRoot},
                 {"fgw", "127.0.0.1"},
                 {"fgw_port", std::to_string(port_)},
                 {"snmp_subagent_disabled", "1"}});
  fs::create_directories(directory_.File("config"));
  WriteFile(directory_.File("config/fgw.cfg"), Lines(config, ""));
  WriteFile(directory_.File("config/logConfig.cfg"), Lines(settings.parameters, "param."));
}

bool GatewayProcess::Start(const GatewaySettings& settings) {
  Kill();
  WriteConfiguration(settings);
  std::vector<std::string> command = {
      settings.program.empty() ? ProgramPath("fenrow") : settings.program, "--cfg=config/fgw.cfg"};
  command.insert(command.end(), settings.switches.begin(), settings.switches.end());
  // The machine's own SNMP set-up is neither read nor written.
  process_.emplace(
      command,
      ChildProcess::Options{.directory = directory_.path(),
                            .environment = {"SNMP_PERSISTENT_DIR=" + directory_.File("snmp"),
                                            "SNMPCONFPATH=" + directory_.File("none"), "MIBS="}});
  return WaitUntil([this] { return Died() || IsUdpPortBound(port_); }) && !Died();
}

void GatewayProcess::Kill() {
  if (!process_) return;
  if (Died()) earlier_death_ = Trouble();
  earlier_output_ = Output();
  process_.reset();
}

bool GatewayProcess::Died() { return process_ && !process_->Running(); }

std::string GatewayProcess::Output() const {
  return earlier_output_ + (process_ ? process_->Output() : "");
}

std::string GatewayProcess::Trouble() {
  if (!earlier_death_.empty()) return earlier_death_;
  const bool died = Died();
  const std::string output = Output();
  for (const char* mark : {"Sanitizer", "runtime error:"}) {
    if (const size_t at = output.find(mark); at != std::string::npos) {
      return "a sanitizer reports:\n" + output.substr(output.rfind('\n', at) + 1, kQuotedSize);
    }
  }
  if (!died) return "";
  return "the gateway ended with status " + std::to_string(*process_->Wait()) + ":\n" +
         Tail(output);
}

std::string GatewayProcess::Log() const {
  return ReadFile(directory_.File(kLogRoot) + "/fgw.log.txt");
}

std::string GatewayProcess::EverythingWritten() const {
  std::string text = Output();
  for (const auto& entry : fs::recursive_directory_iterator(directory_.File(kLogRoot))) {
    if (entry.is_regular_file()) text += ReadFile(entry.path());
  }
  return text;
}

size_t GatewayProcess::ResidentBytes() const {
  std::ifstream figures("/proc/" + std::to_string(process_->pid()) + "/statm");
  size_t total_pages = 0;
  size_t resident_pages = 0;
  figures >> total_pages >> resident_pages;
  return resident_pages * sysconf(_SC_PAGESIZE);
}

size_t GatewayProcess::OpenDescriptors() const {
  const fs::directory_iterator entries("/proc/" + std::to_string(process_->pid()) + "/fd");
  return std::distance(begin(entries), end(entries));
}

}  // namespace test
