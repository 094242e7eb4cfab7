#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/at_exit.h"
#include "net/base/ip_endpoint.h"

namespace platform {

// The start-up that the launchers share: signals, logging, settings and switches. Owned by `main`.
// A switch that is unknown, missing or wrong ends the process with status 2.
class Launcher {
 public:
  // `usage` describes the program's switches, and every "--name" in it is accepted.
  Launcher(int argc, char** argv, std::string usage);

  // Without a `fallback` the switch is required. Numbers may be hexadecimal, with "0x".
  std::string Text(const char* name, std::optional<std::string> fallback = {}) const;
  uint64_t Number(const char* name, uint64_t least, uint64_t most,
                  std::optional<uint64_t> fallback = {}) const;
  uint32_t HostId(const char* name) const;
  net::IPAddressNumber Ip(const char* name, const char* fallback) const;
  // "127.0.0.1:3000"
  net::IPEndPoint Address(const char* name) const;
  // Lists have commas between their entries.
  std::vector<uint32_t> HostIds(const char* name) const;
  std::vector<net::IPEndPoint> Addresses(const char* name) const;

  bool Has(const char* name) const;
  [[noreturn]] void Refuse(const std::string& problem) const;

 private:
  void CheckSwitches() const;
  void SetUpLogging() const;
  void ApplyParameters() const;
  std::vector<std::string> List(const char* name) const;
  uint64_t ToNumber(const char* name, std::string_view text, uint64_t least, uint64_t most) const;
  net::IPAddressNumber ToIp(const char* name, const std::string& text) const;
  net::IPEndPoint ToAddress(const char* name, const std::string& text) const;

  const base::AtExitManager exit_manager_;
  const std::string usage_;
};

// Prints a line on standard output at once. Any thread.
void Announce(const std::string& line);

// The process then ends only by a signal.
[[noreturn]] void ServeForEver();

}  // namespace platform
