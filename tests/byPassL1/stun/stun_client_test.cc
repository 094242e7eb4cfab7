#include <gmock/gmock.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <set>

#include "byPassL1/stun/adapters.h"
#include "byPassL1/stun/stun_client_c.h"
#include "byPassL1/stun/stun_client_logic.h"
#include "byPassL1/stun/stun_logging.h"
#include "byPassL1/stun/stun_message_builder.h"
#include "byPassL1/stun/stun_message_reader.h"
#include "byPassL1/stun/stun_socket.h"
#include "support/stun/private_network.h"
#include "support/stun/stun_server.h"

namespace stun {
namespace {

using test::StunServer;
using testing::StartsWith;

const CSocketAddress kPrimary(0x01010101, 1);
const CSocketAddress kOther(0x02020202, 2);
const CSocketAddress kLocal(0x0A000001, 5000);

// The client logic, with the network and the clock played by the test.
class ScriptedClient {
 public:
  explicit ScriptedClient(StunClientLogicConfig config = {}) {
    config.serverAddress = kPrimary;
    config.fRunBehaviorTests = config.fRunFilteringTests = true;
    EXPECT_EQ(logic_.Initialize(config), kResultOk);
  }

  Result Next(uint32_t now) {
    CSocketAddress destination;
    STUN_RETURN_IF_FAILED(logic_.GetNextMessage(buffer_, &destination, now));
    CStunMessageReader reader;
    StunChangeRequestAttribute change;
    reader.AddBytes(buffer_->data(), buffer_->size());
    reader.GetTransactionId(&id_);
    EXPECT_EQ(reader.GetChangeRequest(&change), kResultOk);
    request_ = destination.ToString() + (change.change_ip ? "+ip" : "") +
               (change.change_port ? "+port" : "");
    return kResultOk;
  }

  // Port 0 leaves the mapped address out. At kLocal's port the address is kLocal too.
  Result Answer(const StunTransactionId& id, uint16_t mapped_port, bool success = true) {
    CStunMessageBuilder builder;
    builder.AddBindingResponseHeader(success);
    builder.AddTransactionId(id);
    if (mapped_port != 0) builder.AddMappedAddress(kLocal.WithPort(mapped_port));
    builder.AddOtherAddress(kOther);
    SharedBuffer response;
    builder.GetResult(&response);
    return logic_.ProcessResponse(response, kOther, kLocal);
  }

  // Of the last request: its id, and its destination and change flags.
  const StunTransactionId& id() const { return id_; }
  const std::string& request() const { return request_; }

  StunClientResults results() const {
    StunClientResults results;
    logic_.GetResults(&results);
    return results;
  }

 private:
  CStunClientLogic logic_;
  const SharedBuffer buffer_ = AllocateBuffer(800);
  StunTransactionId id_{};
  std::string request_;
};

TEST(StunClientLogic, ClassifiesEveryKindOfNat) {
  constexpr char kBinding[] = "1.1.1.1:1", kFromAA[] = "1.1.1.1:1+ip+port",
                 kFromPA[] = "1.1.1.1:1+port", kToAP[] = "2.2.2.2:1", kToAA[] = "2.2.2.2:2";
  constexpr uint16_t kLost = 0;
  const struct {
    // Each request, and the mapped port in its answer.
    std::vector<std::pair<std::string, uint16_t>> script;
    int nat_type, filtering_type;
  } kCases[] = {
      {{{kBinding, kLost}}, 0, 0},
      {{{kBinding, 5000}}, 1, 2},
      {{{kBinding, 7}, {kFromAA, 7}, {kToAP, 7}}, 2, 2},
      {{{kBinding, 7}, {kFromAA, kLost}, {kFromPA, 7}, {kToAP, 8}, {kToAA, 8}}, 3, 3},
      {{{kBinding, 7}, {kFromAA, kLost}, {kFromPA, kLost}, {kToAP, 8}, {kToAA, 9}}, 4, 4},
      {{{kBinding, 7}, {kFromAA, 7}, {kToAP, kLost}}, 0, 2},
      {{{kBinding, 7}, {kFromAA, 7}, {kToAP, 8}, {kToAA, kLost}}, 0, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(&c - kCases);
    StunClientLogicConfig config;
    config.fImmediateTimeout = true;
    config.maxSends = 1;
    ScriptedClient client(config);
    std::set<StunTransactionId> ids;
    for (const auto& [request, mapped_port] : c.script) {
      ASSERT_EQ(client.Next(0), kResultOk);
      EXPECT_EQ(client.request(), request);
      EXPECT_TRUE(ids.insert(client.id()).second);
      if (mapped_port == kLost) continue;
      EXPECT_EQ(client.Answer(client.id(), mapped_port), kResultOk);
    }
    EXPECT_EQ(client.Next(0), kResultTestsDone);
    const StunClientResults results = client.results();
    EXPECT_EQ(results.natType, c.nat_type);
    EXPECT_EQ(results.fBehaviorTestSuccess, c.nat_type != 0);
    EXPECT_EQ(results.filteringType, c.filtering_type);
    EXPECT_EQ(results.fFilteringDone, c.filtering_type != 0);
  }
}

TEST(StunClientLogic, RepeatsAfterThreeSecondsAndGivesUpAfterSix) {
  for (const uint32_t start : {0u, UINT32_MAX - 4000}) {
    ScriptedClient client;
    ASSERT_EQ(client.Next(start), kResultOk);
    const StunTransactionId first = client.id();
    EXPECT_EQ(client.Next(start + 2999), kResultStillWaiting);
    EXPECT_EQ(client.Next(start + 3000), kResultOk);
    EXPECT_EQ(client.id(), first);
    EXPECT_EQ(client.Next(start + 5999), kResultStillWaiting);
    EXPECT_EQ(client.Next(start + 6000), kResultTestsDone);
    EXPECT_FALSE(client.results().fBindingTestSuccess);
  }
}

TEST(StunClientLogic, AnAnswerNeedsTheCurrentIdAndAnAddress) {
  ScriptedClient client;
  EXPECT_EQ(client.Answer({}, 7), kResultFail);
  ASSERT_EQ(client.Next(0), kResultOk);
  const StunTransactionId id = client.id();
  StunTransactionId wrong = id;
  wrong.back() ^= 1;
  EXPECT_EQ(client.Answer(wrong, 7), kResultFail);
  EXPECT_EQ(client.Answer(id, 0), kResultFail);
  EXPECT_EQ(client.Next(1), kResultStillWaiting);

  EXPECT_EQ(client.Answer(id, 7, /*success=*/false), kResultOk);
  EXPECT_EQ(client.Answer(id, 8), kResultUnexpected);
  ASSERT_EQ(client.Next(2), kResultOk);
  EXPECT_EQ(client.Answer(id, 8), kResultFail);
  EXPECT_EQ(client.results().addrMapped.ToString(), "10.0.0.1:7");
  EXPECT_EQ(client.results().addrTargetPA.ToString(), "1.1.1.1:2");
}

TEST(StunClientLogic, RefusesABadServerAShortBufferAndASecondStart) {
  for (const CSocketAddress& server : {CSocketAddress(0, 3478), kPrimary.WithPort(0)}) {
    CStunClientLogic logic;
    EXPECT_EQ(logic.Initialize({.serverAddress = server}), kResultInvalidArg) << server.ToString();
  }
  CStunClientLogic logic;
  CSocketAddress destination;
  EXPECT_EQ(logic.GetNextMessage(AllocateBuffer(800), &destination, 0), kResultFail);
  ASSERT_EQ(logic.Initialize({.serverAddress = kPrimary}), kResultOk);
  EXPECT_EQ(logic.Initialize({.serverAddress = kPrimary}), kResultUnexpected);

  const SharedBuffer buffer = AllocateBuffer(799);
  EXPECT_EQ(logic.GetNextMessage(buffer, &destination, 0), kResultInvalidArg);
  EXPECT_EQ(buffer->size(), 799u);
  EXPECT_EQ(logic.GetNextMessage(AllocateBuffer(800), nullptr, 0), kResultInvalidArg);
  // Nothing was sent, so the binding test still sends at once.
  ASSERT_EQ(logic.GetNextMessage(AllocateBuffer(800), &destination, 1), kResultOk);
  EXPECT_EQ(destination.ToString(), "1.1.1.1:1");
}

struct Detection {
  std::string local() const { return CSocketAddress(results.addrLocal).ToString(); }
  std::string mapped() const { return CSocketAddress(results.addrMapped).ToString(); }
  int requests() const {
    int count = 0;
    for (size_t at = 0; (at = output.find("Sending message", at)) != output.npos; ++at) ++count;
    return count;
  }

  int status = 0;
  int error = 0;
  StunClientResults_C results{};
  std::string output;
};

StunClientArgs_C Args(uint16_t port, const char* mode = "behavior") {
  StunClientArgs_C args;
  stun_client_args_c_init(&args);
  args.serverHost = StunServer::kHost;
  args.serverPort = port;
  args.mode = mode;
  return args;
}

Detection Detect(const StunClientArgs_C& args, uint32_t log_level = kLogProgress) {
  Detection detection;
  Logging::SetLogLevel(log_level);
  testing::internal::CaptureStdout();
  detection.status = stun_client_udp_loop(&args, &detection.results);
  detection.error = errno;
  detection.output = testing::internal::GetCapturedStdout();
  return detection;
}

TEST(StunClient, FindsNoNatOnLoopback) {
  StunServer server;
  ASSERT_TRUE(server.WaitUntilServing());
  StunClientArgs_C args = Args(server.port());
  args.serverHost = " localhost\n";
  args.localPort = test::FreePort();
  for (const char* local_address : {static_cast<const char*>(nullptr), "lo", "127.0.0.1"}) {
    args.localAddress = local_address;
    const Detection found = Detect(args);
    ASSERT_EQ(found.status, 0) << found.output;
    EXPECT_EQ(found.requests(), 1);
    EXPECT_EQ(found.results.fBindingTestSuccess, 1);
    EXPECT_EQ(found.results.fBehaviorTestSuccess, 1);
    EXPECT_EQ(found.results.natType, 1);
    EXPECT_EQ(found.local(), "127.0.0.1:" + std::to_string(args.localPort));
    EXPECT_EQ(found.mapped(), found.local());
    EXPECT_EQ(found.results.addrMappedLength, 16u);
  }

  const Detection basic = Detect(Args(server.port(), "Full"), kLogError);
  EXPECT_EQ(basic.output, "Mode option must be 'full', 'basic', 'behavior', or 'filtering'\n");
  EXPECT_EQ(basic.results.fBindingTestSuccess, 1);
  EXPECT_EQ(basic.results.natType, 0);
}

TEST(StunClient, DetectionsOnSeveralThreadsAreIndependent) {
  StunServer server;
  ASSERT_TRUE(server.WaitUntilServing());
  Logging::SetLogLevel(kLogError);
  const StunClientArgs_C args = Args(server.port(), "full");
  std::vector<std::future<StunClientResults_C>> detections;
  for (int i = 0; i < 4; ++i) {
    detections.push_back(std::async(std::launch::async, [&args] {
      StunClientResults_C results{};
      EXPECT_EQ(stun_client_udp_loop(&args, &results), 0);
      return results;
    }));
  }
  std::set<std::string> locals;
  for (auto& detection : detections) {
    const StunClientResults_C results = detection.get();
    EXPECT_EQ(results.fBindingTestSuccess, 1);
    EXPECT_EQ(results.natType, 1);
    const std::string local = CSocketAddress(results.addrLocal).ToString();
    EXPECT_EQ(CSocketAddress(results.addrMapped).ToString(), local);
    locals.insert(local);
  }
  EXPECT_EQ(locals.size(), 4u);
}

TEST(StunClient, ClassifiesRealTranslation) {
  if (!test::InPrivateNetwork()) return;
  const struct {
    StunServer::Addresses addresses;
    test::SourcePorts ports;
    const char* mode;
    int nat_type, requests;
  } kCases[] = {
      {StunServer::Addresses::kTwo, test::SourcePorts::kKept, "behavior", 2, 2},
      {StunServer::Addresses::kTwo, test::SourcePorts::kRandomForEachDestination, "behavior", 4, 3},
      {StunServer::Addresses::kOne, test::SourcePorts::kKept, "full", 0, 1},
  };
  for (const auto& c : kCases) {
    StunServer server(c.addresses);
    ASSERT_TRUE(server.WaitUntilServing());
    ASSERT_TRUE(test::TranslateTrafficTo(server, c.ports));
    const Detection found = Detect(Args(server.port(), c.mode));
    ASSERT_EQ(found.status, 0) << found.output;
    EXPECT_THAT(found.local(), StartsWith("127.0.0.1:"));
    EXPECT_THAT(found.mapped(), StartsWith(test::kTranslatedHost));
    EXPECT_EQ(found.results.natType, c.nat_type) << found.output;
    EXPECT_EQ(found.results.fBehaviorTestSuccess, c.nat_type != 0);
    EXPECT_EQ(found.requests(), c.requests) << found.output;
  }
}

TEST(StunClient, ReadsAnIPv6Answer) {
  if (!test::InPrivateNetwork()) return;
  CStunSocket server;
  CSocketAddress loopback;
  ASSERT_EQ(CSocketAddress::GetLocalHost(AF_INET6, &loopback), kResultOk);
  ASSERT_EQ(server.UDPInit(loopback, 0, false), kResultOk);
  // Answers one request with the address it came from.
  auto answer = std::async(std::launch::async, [&server] {
    pollfd readable{.fd = server.GetSocketHandle(), .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, 10000) != 1) return false;
    uint8_t request[800];
    CSocketAddress client;
    const ssize_t size =
        recvfromex(server.GetSocketHandle(), request, sizeof request, 0, &client, nullptr);
    CStunMessageReader reader;
    if (size <= 0 || reader.AddBytes(request, size) != CStunMessageReader::State::kComplete) {
      return false;
    }
    StunTransactionId id;
    reader.GetTransactionId(&id);
    CStunMessageBuilder builder;
    SharedBuffer response;
    builder.AddBindingResponseHeader(true);
    builder.AddTransactionId(id);
    builder.AddXorMappedAddress(client);
    builder.GetResult(&response);
    return sendto(server.GetSocketHandle(), response->data(), response->size(), 0,
                  client.GetSockAddr(), client.GetSockAddrLength()) > 0;
  });

  StunClientArgs_C args = Args(server.GetLocalAddress().GetPort(), "basic");
  args.family = 6;
  args.serverHost = "::1";
  const Detection found = Detect(args);
  EXPECT_TRUE(answer.get());
  ASSERT_EQ(found.status, 0) << found.output;
  EXPECT_EQ(found.results.fBindingTestSuccess, 1);
  EXPECT_EQ(found.results.addrLocalLength, 28u);
  EXPECT_EQ(found.results.addrMappedLength, 28u);
  EXPECT_THAT(found.local(), StartsWith("::1."));
  EXPECT_EQ(found.mapped(), found.local());
  EXPECT_EQ(found.results.natType, 0);
}

TEST(StunClient, ASilentServerGetsTheSameRequestTwice) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  CStunSocket silent;
  ASSERT_EQ(silent.UDPInit(CSocketAddress(INADDR_LOOPBACK, 0), 0, false), kResultOk);
  const Clock::time_point start = Clock::now();
  auto detection = std::async(std::launch::async, [port = silent.GetLocalAddress().GetPort()] {
    Detection found = Detect(Args(port));
    return std::pair(found, Clock::now());
  });

  // Each request as it arrives, and when, until the call returns.
  std::vector<std::pair<std::string, Clock::duration>> requests;
  char bytes[64];
  pollfd readable{.fd = silent.GetSocketHandle(), .events = POLLIN, .revents = 0};
  while (detection.wait_for(milliseconds(0)) != std::future_status::ready) {
    if (poll(&readable, 1, 50) != 1) continue;
    const ssize_t size = recv(silent.GetSocketHandle(), bytes, sizeof bytes, 0);
    ASSERT_GT(size, 0);
    requests.emplace_back(std::string(bytes, size), Clock::now() - start);
  }
  const auto [found, end] = detection.get();
  EXPECT_LT(recv(silent.GetSocketHandle(), bytes, sizeof bytes, MSG_DONTWAIT), 0);
  const Clock::duration took = end - start;
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.results.fBindingTestSuccess, 0);
  EXPECT_EQ(found.results.natType, 0);
  EXPECT_GT(took, milliseconds(5900));
  EXPECT_LT(took, milliseconds(7000));

  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, requests[1].first);
  EXPECT_LT(requests[0].second, milliseconds(500));
  EXPECT_GT(requests[1].second - requests[0].second, milliseconds(2900));
  EXPECT_LT(requests[1].second - requests[0].second, milliseconds(3600));
}

TEST(StunClient, ReportsBadArgumentsAndFailedRuns) {
  CStunSocket taken;
  ASSERT_EQ(taken.UDPInit(CSocketAddress(INADDR_LOOPBACK, 0), 0, false), kResultOk);
  const struct {
    StunClientArgs_C args;
    int status;
    uint32_t error;
    std::string line;
  } kCases[] = {
      {{5, "127.0.0.1", 0, nullptr, 0, nullptr},
       -1,
       0x80070057,
       "Family option must be either 4 or 6"},
      {{4, "", 0, nullptr, 0, nullptr}, -1, 0x80070057, "No server address specified"},
      {{4, "::1", 0, nullptr, 0, nullptr}, -1, 0xFFFFFFF7, "Unable to resolve hostname for ::1"},
      {{4, "127.0.0.1", 0, "192.0.2.77", 0, nullptr},
       -1,
       0x80004005,
       "Unable to find matching adapter or interface for local address option"},
      {{4, "0.0.0.0", 0, nullptr, 0, nullptr},
       -2,
       0x80070057,
       "Unable to initialize client: (error = x80070057)"},
      {{4, "127.0.0.1", 0, nullptr, taken.GetLocalAddress().GetPort(), nullptr},
       -2,
       0x88000000 | EADDRINUSE,
       "Unable to create local socket: (error = x88000062)"},
  };
  for (const auto& c : kCases) {
    const Detection found = Detect(c.args, kLogError);
    EXPECT_EQ(found.status, c.status) << c.line;
    EXPECT_EQ(static_cast<uint32_t>(found.error), c.error) << c.line;
    EXPECT_EQ(found.output, c.line + (c.status == -1 ? "\nCreateConfigFromCommandLine error\n"
                                                     : "\nUdpClientLoop error\n"));
    EXPECT_EQ(found.results.addrLocalLength, 0u);
  }
}

TEST(StunSocket, TellsWhereAnIPv6DatagramWasSent) {
  if (!test::InPrivateNetwork()) return;
  CStunSocket socket;
  ASSERT_EQ(socket.UDPInit(CSocketAddress::Any(AF_INET6, 3478), 0, false), kResultOk);
  CSocketAddress self;
  ASSERT_EQ(GetSocketAddressForAdapter(AF_INET6, "::1", 3478, &self), kResultOk);
  for (const bool reported : {false, true}) {
    ASSERT_EQ(socket.EnablePktInfoOption(reported), kResultOk);
    ASSERT_EQ(
        sendto(socket.GetSocketHandle(), "x", 1, 0, self.GetSockAddr(), self.GetSockAddrLength()),
        1);
    char byte;
    CSocketAddress source, local;
    ASSERT_EQ(recvfromex(socket.GetSocketHandle(), &byte, 1, 0, &source, &local), 1);
    EXPECT_EQ(source.ToString(), "::1.3478");
    EXPECT_EQ(local.ToString(), reported ? "::1.0" : "::.0");
  }
}

TEST(StunSocket, DefaultAdaptersAreUpAndNotLoopback) {
  sockaddr v4{.sa_family = AF_INET, .sa_data = {}};
  sockaddr v6{.sa_family = AF_INET6, .sa_data = {}};
  const std::pair<sockaddr*, unsigned> kEntries[] = {{&v4, IFF_UP | IFF_LOOPBACK},
                                                     {nullptr, IFF_UP},
                                                     {&v4, IFF_UP},
                                                     {&v4, 0},
                                                     {&v6, IFF_UP},
                                                     {&v4, IFF_UP}};
  ifaddrs list[std::size(kEntries)] = {};
  for (size_t i = 0; i < std::size(list); ++i) {
    std::tie(list[i].ifa_addr, list[i].ifa_flags) = kEntries[i];
    if (i > 0) list[i - 1].ifa_next = &list[i];
  }
  const ifaddrs *first, *second;
  GetDefaultAdapters(AF_INET, list, &first, &second);
  EXPECT_EQ(first, &list[2]);
  EXPECT_EQ(second, &list[5]);
  GetDefaultAdapters(AF_INET6, list, &first, &second);
  EXPECT_EQ(first, &list[4]);
  EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace stun
