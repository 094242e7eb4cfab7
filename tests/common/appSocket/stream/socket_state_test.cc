/*
 * Drives socket objects directly, with no peer and no connection, to pin down how status, pending
 * errors, empty reads and poller wake-ups behave. Tests create a descriptor, reach its object
 * through SocketOf and then force a status, record an error or post an event by hand. Those that
 * force a status put SOCKET_UNATTACHED back before LumoClose, since nothing real stands behind the
 * forced one.
 */
#include <sys/socket.h>

#include <cerrno>

#include "common/appSocket/poll/select_param.h"
#include "common/appSocket/poll/socke_poller_sync_object.h"
#include "common/appSocket/poll/socket_poller.h"
#include "common/appSocket/stream/lumo_stream_socket.h"
#include "common/util/parameters.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

int TakeError(int fd) {
  // Starts at -1 so that a lookup that stores nothing can't pass for 0, which means no pending
  // error. Reading SO_ERROR also clears it, so a second call returns 0.
  int error = -1;
  socklen_t length = sizeof(error);
  LumoGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  return error;
}

TEST(SocketState, OnlyAStreamSocketThatIsCreatedOrListeningIsUnconnected) {
  const struct {
    SOCKET_STATUS status;
    bool stream_connected;
  } kCases[] = {{SOCKET_UNATTACHED, true},    {SOCKET_CREATED, false},
                {SOCKET_CONNECTED, true},     {SOCKET_LISTENING, false},
                {SOCKET_CLOSE_WAITING, true}, {SOCKET_CONN_TIMEOUT, true},
                {SOCKET_TIME_WAIT, true}};
  const int stream = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  const int datagram = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  // A new stream socket starts unattached, and IsConnected() is already true in that state;
  // callers can't take it as proof of a peer.
  EXPECT_EQ(SocketOf(stream)->GetSocketStatus(), SOCKET_UNATTACHED);
  for (const auto& c : kCases) {
    SocketOf(stream)->SetSocketStatus(c.status);
    SocketOf(datagram)->SetSocketStatus(c.status);
    EXPECT_EQ(SocketOf(stream)->IsConnected(), c.stream_connected) << c.status;
    EXPECT_TRUE(SocketOf(datagram)->IsConnected()) << c.status;
  }
  SocketOf(stream)->SetSocketStatus(SOCKET_UNATTACHED);
  SocketOf(datagram)->SetSocketStatus(SOCKET_UNATTACHED);
  LumoClose(stream);
  LumoClose(datagram);
}

TEST(SocketState, TimeWaitNeverReplacesAClosingState) {
  // Only the first three rows change. A socket in SOCKET_CLOSE_WAITING or SOCKET_CONN_TIMEOUT
  // keeps that status, so the reason it is closing survives a later SetSocketTimeWait().
  const struct {
    SOCKET_STATUS before, after;
  } kCases[] = {
      {SOCKET_CREATED, SOCKET_TIME_WAIT},         {SOCKET_CONNECTED, SOCKET_TIME_WAIT},
      {SOCKET_LISTENING, SOCKET_TIME_WAIT},       {SOCKET_CLOSE_WAITING, SOCKET_CLOSE_WAITING},
      {SOCKET_CONN_TIMEOUT, SOCKET_CONN_TIMEOUT}, {SOCKET_TIME_WAIT, SOCKET_TIME_WAIT}};
  const int fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  const auto socket = SocketOf(fd);
  for (const auto& c : kCases) {
    socket->SetSocketStatus(c.before);
    socket->SetSocketTimeWait();
    EXPECT_EQ(socket->GetSocketStatus(), c.after) << c.before;
  }
  socket->SetSocketStatus(SOCKET_UNATTACHED);
  LumoClose(fd);
}

TEST(SocketState, ADatagramSocketRecordsABrokenPipeAsUnreachable) {
  const int stream = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  const int datagram = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  SocketOf(stream)->SetSocketErrorInfor(EPIPE);
  EXPECT_EQ(errno, EPIPE);
  SocketOf(datagram)->SetSocketErrorInfor(EPIPE);
  EXPECT_EQ(errno, ENETUNREACH);
  // Replaces the ENETUNREACH that was still pending: a socket holds one error, the latest. Only
  // EPIPE is translated for datagrams, so EINVAL is stored as given. The stream's EPIPE is
  // unaffected, because the pending error belongs to the socket while errno is shared by both.
  SocketOf(datagram)->SetSocketErrorInfor(EINVAL);
  EXPECT_EQ(TakeError(stream), EPIPE);
  EXPECT_EQ(TakeError(datagram), EINVAL);
  EXPECT_EQ(TakeError(datagram), 0);

  // A datagram socket cannot accept, and says so without an errno.
  errno = 0;
  std::shared_ptr<LumoBaseSocket> accepted;
  EXPECT_EQ(SocketOf(datagram)->Accept(&accepted), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(accepted, nullptr);
  LumoClose(stream);
  LumoClose(datagram);
}

// A receive can meet a socket that is closing before it ever had a stream.
TEST(SocketState, AClosingSocketWithoutAStreamHasNothingToRead) {
  // The parameter outlives this test, so its value is put back at the end. The checks are EXPECT,
  // not ASSERT, so a failure still reaches that line.
  const int saved = param_fetch_tcp_data.get();
  for (const int fetch : {0, 1}) {
    param_fetch_tcp_data.set(fetch);
    const int fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
    const auto socket = SocketOf(fd);
    socket->SetSocketTimeWait();
    EXPECT_EQ(socket->GetAvailableDataCount(), 0) << fetch;
    EXPECT_TRUE(socket->IsClosingOrTimeWaitWithEmptyRecvBuf()) << fetch;
    socket->SetSocketStatus(SOCKET_UNATTACHED);
    LumoClose(fd);
  }
  param_fetch_tcp_data.set(saved);
}

TEST(SocketState, ASelectCallWaitsOnceAndAReadySocketWakesItAtOnce) {
  const int fd = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  const auto socket = SocketOf(fd);
  SockePollerSyncObject reader(nullptr, SELECT_PARAM::kNoTimeout);
  SockePollerSyncObject writer(nullptr, SELECT_PARAM::kNoTimeout);
  // Returns 0 when the poller is registered and must wait, -1 when the same poller is already
  // registered, and 1 when the watched event has already happened.
  EXPECT_EQ(socket->doPoller(&reader, SocketPoller::kWatchRead), 0);
  EXPECT_EQ(socket->doPoller(&reader, SocketPoller::kWatchRead), -1);
  socket->SocketEvtNotify(kSocketEvtReadable, 1, false);
  EXPECT_EQ(reader.Wait(), 1);  // Would block for ever without the wake-up.

  // The event comes before the writer registers, so doPoller() itself has to report it and wake
  // the writer; no later notification would.
  socket->SocketEvtNotify(kSocketEvtWritable, 1, false);
  EXPECT_EQ(socket->doPoller(&writer, SocketPoller::kWatchWrite), 1);
  EXPECT_EQ(writer.Wait(), 1);

  // Being ready or woken doesn't unregister a poller, so both removals find one and return 1; a
  // repeat returns 0. The socket was given the addresses of these locals, so they are removed
  // before they go out of scope.
  EXPECT_EQ(socket->RemovePoller(&writer), 1);
  EXPECT_EQ(socket->RemovePoller(&writer), 0);
  EXPECT_EQ(socket->RemovePoller(&reader), 1);
  LumoClose(fd);
}

}  // namespace
}  // namespace test
