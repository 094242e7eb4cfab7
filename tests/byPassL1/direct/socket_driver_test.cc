// The direct sockets' driver on its own.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/message_loop/message_loop.h"
#include "base/threading/platform_thread.h"
#include "byPassL1/layer_one_direct_socket_driver.h"
#include "common/util/parameters.h"
#include "peer_socket.h"
#include "support/descriptors.h"
#include "support/io/loops.h"
#include "support/paths.h"

namespace {

using test::Loopback;
using test::PeerSocket;

struct Events final : LayerOneDirectSocketDriverVistor {
  void OnUdpDataIn(int fd) override { Note("in", fd); }
  void OnUdpDataCanSend(int fd) override { Note("out", fd); }
  void Note(const char* what, int fd) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.Add(std::string(what) + " " + std::to_string(fd) + " on " + name);
  }
  test::Collector<std::string> seen;
};

class SocketDriver : public testing::Test {
 protected:
  SocketDriver() { logging::SetMinLogLevel(logging::kWarning); }

  Events events_;
  std::unique_ptr<DirectSocketDriverImplement> driver_ =
      std::make_unique<DirectSocketDriverImplement>(&events_);
};

TEST_F(SocketDriver, ReportsEveryEventAsInputAndThenAsRoomToSend) {
  const int fd = driver_->CreateUdpSocket(Loopback(1, 0));
  ASSERT_GE(fd, 0);
  driver_->WatchRWEvent(fd);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  // A new socket can send, and nothing else.
  const std::string in = "in " + std::to_string(fd) + " on L1ByPass";
  const std::string out = "out " + std::to_string(fd) + " on L1ByPass";
  EXPECT_THAT(events_.seen.Await(2), testing::ElementsAre(in, out));
  driver_->CloseSocket(fd);
}

TEST_F(SocketDriver, BindsOrFailsWithoutLeavingADescriptor) {
  const test::DescriptorSnapshot before;
  const int any_port = driver_->CreateUdpSocket(Loopback(1, 0));
  ASSERT_GE(any_port, 0);
  driver_->CloseSocket(any_port);

  {
    // Without SO_REUSEADDR.
    const PeerSocket taken(Loopback(1, 0));
    EXPECT_EQ(driver_->CreateUdpSocket(taken.address()), -1);
  }
  EXPECT_EQ(driver_->CreateUdpSocket({net::IPAddressNumber{192, 0, 2, 1}, 0}), -1);
  EXPECT_THAT(before.OpenedSince("socket:"), testing::IsEmpty());
}

TEST_F(SocketDriver, SendsUnlessTheNetIsClosedOrThePeerUnknown) {
  const PeerSocket peer(Loopback(2, 0));
  const int fd = driver_->CreateUdpSocket(Loopback(1, 0));
  ASSERT_GE(fd, 0);
  const auto bytes = reinterpret_cast<const unsigned char*>("abc");
  EXPECT_EQ(driver_->SendSocketData(fd, bytes, 3, {}), -1);
  disabled_ue_net.set(1);
  EXPECT_EQ(driver_->SendSocketData(fd, bytes, 3, peer.address()), -1);
  disabled_ue_net.set(0);
  EXPECT_EQ(driver_->SendSocketData(fd, bytes, 3, peer.address()), 3);
  const std::optional<PeerSocket::Datagram> datagram = peer.Receive(5000);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->bytes, "abc");
  EXPECT_TRUE(peer.Drain().empty());
  driver_->CloseSocket(fd);
}

// A descriptor that epoll refuses still sends, and closes without stopping the process.
TEST_F(SocketDriver, ClosesADescriptorThatItCouldNotWatch) {
  const test::ScratchDir scratch;
  const int file = open(scratch.File("plain").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(file, 0);
  driver_->WatchRWEvent(file);
  EXPECT_NE(fcntl(file, F_GETFL) & O_NONBLOCK, 0);
  driver_->CloseSocket(file);
  EXPECT_EQ(fcntl(file, F_GETFD), -1);
}

TEST_F(SocketDriver, StopsPromptlyAndClosesItsDescriptors) {
  driver_.reset();
  const test::DescriptorSnapshot before;
  for (int i = 0; i < 5; ++i) DirectSocketDriverImplement idle(&events_);
  // Its epoll descriptor and its wake-up pipe.
  EXPECT_THAT(before.OpenedSince("anon_inode:"), testing::IsEmpty());
  EXPECT_THAT(before.OpenedSince("pipe:"), testing::IsEmpty());
}

}  // namespace
