/*
 * Runs the current test again in a network namespace of its own, and can lay a NAT over the
 * loopback there. An environment variable tells the two processes apart: the parent sets it for
 * the child, and the child finds it and goes on with the test body. TranslateTrafficTo refuses to
 * run without it, which keeps its rules off the machine's own network.
 */
#include "support/stun/private_network.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings/stringprintf.h"

namespace test {
namespace {

constexpr char kMarker[] = "FENROW_TEST_PRIVATE_NETWORK";

// An ordinary user's PATH lacks the network tools.
testing::AssertionResult RunNetworkTool(const std::string& command) {
  ChildProcess shell({"sh", "-c", "PATH=$PATH:/usr/sbin; " + command});
  if (shell.Wait() == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << command << "\n" << shell.Output();
}

}  // namespace

bool InPrivateNetwork() {
  if (std::getenv(kMarker)) {
    // A new network namespace starts with loopback down; until this runs, nothing in it can reach
    // 127.0.0.1.
    EXPECT_TRUE(RunNetworkTool("ip link set lo up"));
    return true;
  }
  // A process that has threads cannot enter a user namespace itself.
  // Root needs no user namespace, which the kernel refuses inside a chroot.
  const testing::TestInfo& test = *testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> command = {"unshare", "--net"};
  // Inserted right after the program name. Being mapped to root gives the child the rights to
  // configure its new network.
  if (geteuid() != 0) command.insert(command.begin() + 1, {"--user", "--map-root-user"});
  // Resolved here, because once unshare runs, /proc/self/exe names unshare itself.
  command.push_back(std::filesystem::read_symlink("/proc/self/exe"));
  command.push_back(
      base::StringPrintf("--gtest_filter=%s.%s", test.test_suite_name(), test.name()));
  ChildProcess child(command, {.environment = {std::string(kMarker) + "=1"}});
  // A failure in the child becomes a failure of this test, with the child's output as the message.
  EXPECT_EQ(child.Wait(), 0) << child.Output();
  return false;
}

testing::AssertionResult TranslateTrafficTo(const StunServer& server, SourcePorts ports) {
  if (!std::getenv(kMarker)) return testing::AssertionFailure() << "not in a private network";
  return RunNetworkTool(
      base::StringPrintf("nft 'add table ip nat;"
                         " add chain ip nat out { type nat hook postrouting priority srcnat; };"
                         " add rule ip nat out udp dport { %u, %u } snat to %s %s'",
                         server.port(), server.alternate_port(), kTranslatedHost,
                         ports == SourcePorts::kKept ? "" : "fully-random"));
}

}  // namespace test
