/*
 * Tests the relay simulator over TCP, byte for byte. A Link plays a gateway: it sends raw frames
 * and compares the answers, and its IsQuiet serves both as a barrier and as proof that nothing
 * unexpected came. The Simulator fixture starts one on a free port and hands out links through
 * Join, while the EmbeddedSimulator tests start theirs with simu_tesk_relay_run.
 */
#include "runtests/relay_simulator.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "common/util/relay_settings.h"
#include "support/child_process.h"
#include "support/hex.h"
#include "support/relay/scripted_relay.h"
#include "support/tcp_client.h"
#include "support/wait.h"

namespace test {
namespace {

using namespace relay_type;

// A gateway's end of a link, without the gateway.
class Link {
 public:
  explicit Link(uint16_t port) : socket_(ConnectTcp(port)) {
    // With a time limit on receiving, a missing answer gives a short result instead of a test that
    // hangs.
    const timeval patience{kPatience.count(), 0};
    setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  }

  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL keeps a link closed by the simulator from killing the test with SIGPIPE; the
    // loss shows at the next Receive.
    send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Shorter when the link ends first.
  std::string Receive(size_t size) {
    std::string bytes(size, 0);
    bytes.resize(std::max<ssize_t>(recv(socket_.get(), bytes.data(), size, MSG_WAITALL), 0));
    return bytes;
  }

  void Expect(const std::string& request, const std::string& answer) {
    Send(request);
    EXPECT_EQ(ToHex(Receive(answer.size())), ToHex(answer));
  }

  // True when all that was sent is handled, and nothing else has arrived.
  bool IsQuiet() {
    // Anything that arrived earlier is read first and spoils the comparison. A closed link yields
    // no bytes, so the result is false there too.
    Send(FromHex("01130000"));
    return Receive(4) == FromHex("01140000");
  }

  void Register(uint32_t host) {
    Expect(RelayFrame(kRegister, RelayWord(host) + RelayWord(0)),
           FromHex("0103000c") + RelayWord(host) + std::string(8, 0));
  }

  void Unregister(uint32_t host) {
    // Unregistering has no answer to wait for, so IsQuiet makes sure it has been handled before
    // the test goes on.
    Send(FromHex("02040008") + RelayWord(host) + FromHex("01000000"));
    EXPECT_TRUE(IsQuiet());
  }

 private:
  base::ScopedFD socket_;
};

class Simulator : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simulator_.Start(0)); }

  // Waits for a free place.
  Link Join() {
    std::optional<Link> link;
    // Each try replaces the link before it, until the simulator has noticed that an earlier one is
    // gone and answers.
    EXPECT_TRUE(WaitUntil([&] { return link.emplace(simulator_.port()).IsQuiet(); }));
    return std::move(*link);
  }

  RelaySimulator simulator_;
};

TEST(EmbeddedSimulator, ListensAtTheGivenPortAndAnnouncesItsVersions) {
  const uint16_t port = FreePort();
  ASSERT_EQ(simu_tesk_relay_run(port), port);
  Link(port).Expect(RelayFrame(kGateway, std::string(255, 1)),
                    FromHex("012a0103 00000000 0101010102") + std::string(250, 1));
  EXPECT_FALSE(RelaySimulator().Start(port));
}

// Another gateway's simulator there would get this gateway's hosts.
TEST(EmbeddedSimulator, TakesAFreePortWhenItsOwnIsTaken) {
  RelaySimulator other;
  ASSERT_TRUE(other.Start(0));
  const uint16_t port = simu_tesk_relay_run(other.port());
  EXPECT_NE(port, 0);
  EXPECT_NE(port, other.port());
  Link(port).Expect(RelayFrame(kGateway, std::string(255, 1)),
                    FromHex("012a0103 00000000 0101010102") + std::string(250, 1));
}

TEST_F(Simulator, KeepsHopsAndKeysAcrossUnregistrationAndLinkLoss) {
  const std::string query = FromHex("01000008 00000105 0000002a");
  RelayHost host;
  {
    Link link = Join();
    // The header is spelled out by hand: 0x0105 is 261 bytes to follow. Only the rest comes from
    // the helper.
    link.Expect(query, FromHex("01010105") + RelayQueryAnswer(0x105, 42, host).substr(4));
    link.Register(0x105);
    // The hop 0x1000927c0 needs more than 32 bits, so a lost upper half would show in the later
    // query.
    link.Expect(FromHex("01210010 00000105 00000000 00000001000927c0"),
                FromHex("0122000c 00000105 00000000 00000000"));
    link.Expect(FromHex("01230010 00000105 00000000 0000000000061a80"),
                FromHex("0124000c 00000105 00000000 00000000"));
    link.Expect(FromHex("012500b0 00000105 00000007") + std::string(128, 0) +
                    FromHex("00000010 00000010") + std::string(16, 't') + std::string(16, 'a'),
                FromHex("0126000c 00000105 00000007 00000000"));
    link.Unregister(0x105);
  }
  host.send_hop = 0x1000927c0;
  host.receive_hop = 400'000;
  host.transport_key = std::string(16, 't');
  host.auth_key = std::string(16, 'a');
  Link link = Join();
  link.Expect(query, RelayQueryAnswer(0x105, 42, host));

  link.Expect(FromHex("01270008 00000105 00000000"),
              FromHex("0128000c 00000105 00000000 00000000"));
  host.old_transport_key = host.transport_key;
  host.old_auth_key = host.auth_key;
  link.Expect(query, RelayQueryAnswer(0x105, 42, host));
}

TEST_F(Simulator, RoutesToTheLinkThatRegisteredTheTarget) {
  Link front = Join();
  std::optional<Link> back = Join();
  // Two links hold all the places, so a third gets no answer.
  EXPECT_FALSE(Link(simulator_.port()).IsQuiet());
  front.Register(1);
  back->Register(2);

  const std::string to_two =
      RelayStream(2, 1, "s") + RelayDatagram(2, 1, "d") + RelayControl(2, 1, 64, "c");
  // Host 2 belongs to the other link, so this must change nothing: `back` still receives its three
  // frames below.
  front.Unregister(2);
  front.Expect(RelayStream(3, 1, "nobody") + to_two + RelayStream(1, 1, "self"),
               RelayStream(1, 1, "self"));
  EXPECT_EQ(back->Receive(to_two.size()), to_two);

  front.Unregister(1);
  back->Send(RelayStream(1, 2, "gone"));
  // `back` is asked first, which ensures that its frame has been handled by the time `front` is
  // checked.
  EXPECT_TRUE(back->IsQuiet() && front.IsQuiet());

  // A lost link takes its registrations along; the successor in its place must not inherit host 2.
  back.reset();
  Link successor = Join();
  front.Send(to_two);
  EXPECT_TRUE(front.IsQuiet() && successor.IsQuiet());
}

TEST_F(Simulator, QueuesWhatAGatewayDoesNotReadYet) {
  Link sender = Join();
  Link reader = Join();
  reader.Register(2);
  std::string flood;
  // About 12 MB, sent before the reader takes a byte. The varying number and fill make a lost or
  // swapped frame show.
  for (int i = 0; i < 8000; ++i) flood += RelayStream(2, i, std::string(1500, i));
  sender.Send(flood);
  ASSERT_TRUE(sender.IsQuiet());
  EXPECT_TRUE(reader.Receive(flood.size()) == flood);
}

TEST_F(Simulator, IgnoresMalformedRequestsAndOtherTypes) {
  Link link = Join();
  // Some of these are real requests whose three-byte body is too short: 33, for instance, is 0x21,
  // sent with 16 bytes above.
  for (const uint8_t type : {0, 2, 4, 6, 7, 22, 33, 35, 37, 39, 45, 200}) {
    link.Send(RelayFrame(type, "abc"));
  }
  // Added in 32 bits, the lengths 0xFFFFFFFF and 2 wrap round to 1, exactly the one byte of key
  // that follows. A check of the plain sum would accept them.
  link.Send(RelayFrame(kAddKey, std::string(136, 0) + RelayWord(0xFFFFFFFF) + RelayWord(2) + "k"));
  EXPECT_TRUE(link.IsQuiet());
}

}  // namespace
}  // namespace test
