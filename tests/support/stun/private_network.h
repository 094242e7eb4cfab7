#pragma once

#include <gtest/gtest.h>

#include "support/stun/stun_server.h"

namespace test {

// Moves the current test into a network of its own, which has only loopback and in which it may
// translate addresses. It runs the test again in a child process, and is true only there:
//   if (!test::InPrivateNetwork()) return;
[[nodiscard]] bool InPrivateNetwork();

inline constexpr char kTranslatedHost[] = "127.0.0.9";

enum class SourcePorts { kKept, kRandomForEachDestination };

// Puts a NAT in front of `server`, which then sees every sender at kTranslatedHost. Only in a
// private network.
testing::AssertionResult TranslateTrafficTo(const StunServer& server, SourcePorts ports);

}  // namespace test
