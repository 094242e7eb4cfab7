#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "support/child_process.h"

namespace test {

// Debian's coturn as a STUN server on free loopback ports. It ends with this object, or with the
// thread that made it.
class StunServer {
 public:
  static constexpr char kHost[] = "127.0.0.1";
  static constexpr char kAlternateHost[] = "127.0.0.2";

  // With one address it names no OTHER-ADDRESS, so a NAT's behaviour cannot be found.
  enum class Addresses { kOne, kTwo };

  explicit StunServer(Addresses addresses = Addresses::kTwo);

  // Until it answers on all its addresses and ports: ASSERT_TRUE(server.WaitUntilServing()).
  testing::AssertionResult WaitUntilServing();

  uint16_t port() const { return port_; }
  uint16_t alternate_port() const { return alternate_port_; }

 private:
  std::vector<std::string> Command() const;
  bool Serves() const;

  const Addresses addresses_;
  const uint16_t port_ = FreePort();
  const uint16_t alternate_port_ = FreePort();
  ScratchDir scratch_;
  ChildProcess process_;
};

}  // namespace test
