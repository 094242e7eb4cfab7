#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "datagram_test.h"

namespace test {
namespace {

// Sets a parameter for the length of a test, and puts the old value back.
template <typename T>
class Setting {
 public:
  Setting(Parameter<T>& parameter, T value) : parameter_(parameter), saved_(parameter.set(value)) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;
  ~Setting() { parameter_.set(saved_); }

 private:
  Parameter<T>& parameter_;
  const T saved_;
};

// An app server has no host table: it reaches a remote only through the stream that the remote
// opened, and has no route to one that it has forgotten.
class DatagramWritability : public DatagramModeTest {
 protected:
  SocketHost& bare_ = SocketHost::Start(kServerId + 1, APP_CLIENT_MODE);
  SocketLink& bare_link_ = SocketLink::Start(device_, bare_, {.host_tables = false});
  const SocketAddress bare_address_{kServerId + 1, kPort};
  const int bare_socket_ = Bound(bare_, kPort);
};

INSTANTIATE_TEST_SUITE_P(, DatagramWritability, testing::Bool(), DatagramModeTest::Name);

TEST_P(DatagramWritability, ALateReplyToAForgottenRemoteFailsForItAloneAndLeavesTheSocketWritable) {
  const Setting kept(param_closed_remote_limit, 1);
  LinkEnd& device = bare_link_.device();
  const auto remote = [](int exchange) { return SocketAddress(kDeviceId, 4000 + exchange); };
  const auto stream = [](int exchange) { return kFirstDeviceStream + 2 * exchange; };
  for (int exchange = 0; exchange < 3; ++exchange) {
    const uint16_t port = remote(exchange).endpoint().port();
    device.Intercept(stream(exchange));
    device.WriteRecord({.protocol = net::kDatagramProtocol,
                        .connection_id = bare_link_.connection_id(),
                        .stream_id = stream(exchange),
                        .source = remote(exchange).endpoint(),
                        .destination = bare_address_.endpoint(),
                        .proxy = {}});
    device.Write(stream(exchange), Framed("ask"));
    ASSERT_EQ(ReceiveFrom(bare_socket_), (Datagram{"ask", remote(exchange).text()})) << port;
  }
  // The first two close; only the second is remembered.
  for (int exchange = 0; exchange < 2; ++exchange) device.CloseStream(stream(exchange));
  ASSERT_TRUE(WaitUntil([&] { return bare_link_.server().OpenApplicationStreams() == 1; }));
  ASSERT_TRUE(WaitUntil([&] {
    return std::static_pointer_cast<LumoDatagramSocket>(SocketOf(bare_socket_))
               ->kept_closed_remotes() == 1;
  }));

  const struct {
    SocketAddress to;
    const char* what;
  } kLateReplies[] = {
      {remote(0), "forgotten"}, {remote(1), "remembered"}, {remote(7), "never seen"}};
  for (const auto& reply : kLateReplies) {
    SCOPED_TRACE(reply.what);
    errno = 0;
    EXPECT_EQ(SendTo(bare_socket_, "late", reply.to), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_TRUE(IsWritable(bare_socket_));
  }
  EXPECT_EQ(SendTo(bare_socket_, "answer", remote(2)), 6);
  EXPECT_EQ(device.Read(stream(2), 14), Framed("answer"));
  EXPECT_TRUE(IsWritable(bare_socket_));
}

}  // namespace
}  // namespace test
