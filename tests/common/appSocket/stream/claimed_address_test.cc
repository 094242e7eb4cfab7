#include "support/sockets/socket_test.h"

namespace test {
namespace {

using StreamClaimTest = SocketTest;

// A second device may not name the first one's address: what the listener's side then sends to
// that address would go to it. The record comes before the stream's first data, as a connect sends
// it, or after; a refused one resets its stream either way, so that the device's socket fails.
TEST_F(StreamClaimTest, AnAcceptedStreamMayOnlyNameAnAddressOfItsOwnConnectionsHost) {
  constexpr uint32_t kOtherId = kDeviceId + 1;
  SocketLink& other = SocketLink::Start(SocketHost::Start(kOtherId, UE_CLIENT_MODE), server_,
                                        {.connection_id = kConnectionId + 0x100000000});
  const Claim kClaims[] = {{&other, kDeviceId, false},
                           {&link_, kOtherId, false},
                           {&other, kOtherId, true},
                           {&link_, kDeviceId, true}};
  listener();
  uint32_t stream_id = 257;
  uint64_t refused = 0;
  for (const bool record_first : {false, true}) {
    for (const auto& claim : kClaims) {
      SCOPED_TRACE(testing::Message()
                   << claim.source_host << (record_first ? " record first" : ""));
      const AppSocketConnectInfo record = ClaimRecord(claim, net::kByteStreamProtocol, stream_id);
      if (record_first) {
        claim.link->device().Announce(record, "hello");
      } else {
        claim.link->device().Write(stream_id, "hello");
        claim.link->device().WriteRecord(record);
      }
      if (claim.taken) {
        const int fd = AcceptFrom(listener());
        EXPECT_EQ(SocketOf(fd)->GetRemoteAddress().ToString(),
                  SocketAddress(claim.source_host, 4000).text());
        EXPECT_EQ(ReceiveUpTo(fd, 5), "hello");
      } else {
        EXPECT_TRUE(WaitUntil([&] { return !claim.link->device().IsStreamOpen(stream_id); }));
        EXPECT_EQ(server_.manager().refused_claims(), ++refused);
        EXPECT_FALSE(
            server_.manager().GetSocketConnectionCtrlInfor(record.connection_id, stream_id));
        EXPECT_EQ(SocketOf(listener())->GetAvailableDataSize(), 0);
      }
      stream_id += 2;
    }
  }
}

}  // namespace
}  // namespace test
