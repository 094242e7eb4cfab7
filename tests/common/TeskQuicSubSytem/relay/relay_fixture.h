#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/util/module_threads.h"
#include "support/hex.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/relay/scripted_relay.h"

namespace test {

// Records what the link asks of the gateway around it.
class FakeContainer final : public RelayContainer {
 public:
  using Removal = std::pair<uint32_t, QC_ERROR_TYPE>;

  explicit FakeContainer(TESK_SOCKET_WORK_MODE mode) : mode_(mode) {}

  TESK_SOCKET_WORK_MODE WorkMode() const override { return mode_; }
  void ForwardProtocolMessage(uint64_t connection_id,
                              std::unique_ptr<ProtocolMessage> message) override {
    answers.Add({connection_id, std::move(message)});
  }
  void SendRemoveClientByHostIDReq(uint32_t host_id, QC_ERROR_TYPE cause) override {
    removals.Add({host_id, cause});
  }
  bool CheckQuicSessionStateGood(uint64_t connection_id) override {
    return connection_id != broken_connection;
  }

  Collector<std::pair<uint64_t, std::shared_ptr<ProtocolMessage>>> answers;
  Collector<Removal> removals;
  std::atomic<uint64_t> broken_connection{0};

 private:
  const TESK_SOCKET_WORK_MODE mode_;
};

// A connection whose streams take what `room` allows. Its loop only.
class FakeConnection final : public RelayHandleInterface {
 public:
  using Write = std::pair<uint32_t, size_t>;  // The stream, and the bytes offered to it.

  FakeConnection(uint32_t host_id, base::MessageLoop* own_loop, int own_fd)
      : host(host_id), id(uint64_t{host_id} << 32), loop(own_loop), fd(own_fd) {}

  base::MessageLoop* GetMessageLoop() override { return loop; }
  int GetWriterFd() override { return fd; }
  int SendProtocolMessage(std::unique_ptr<ProtocolMessage>) override { return 0; }
  int writeData(uint64_t, uint32_t stream_id, const iovec* data, uint32_t) override {
    EXPECT_EQ(base::MessageLoop::current(), loop);
    writes.emplace_back(stream_id, data->iov_len);
    // The control stream takes a record whole, or nothing while it holds unsent bytes.
    const size_t taken =
        stream_id == 2 ? (control_blocked ? 0 : data->iov_len) : room(data->iov_len);
    streams[stream_id].append(static_cast<const char*>(data->iov_base), taken);
    return taken;
  }

  // For the test's thread: the stream, once it has `size` bytes or the wait has timed out.
  std::string Await(uint32_t stream_id, size_t size) {
    static_cast<void>(
        WaitUntil([&] { return RunOn(loop, [&] { return streams[stream_id].size() >= size; }); }));
    return Read(stream_id);
  }

  // For the test's thread: what the stream holds now.
  std::string Read(uint32_t stream_id) {
    return RunOn(loop, [&] { return streams[stream_id]; });
  }

  const uint32_t host;
  uint64_t id;
  base::MessageLoop* const loop;
  const int fd;
  std::function<size_t(size_t offered)> room = std::identity();
  bool control_blocked = false;
  std::vector<Write> writes;
  std::map<uint32_t, std::string> streams;
};

// A real link with its threads, between fake connections and a scripted relay.
class RelayFixture : public testing::Test {
 protected:
  void Build(TESK_SOCKET_WORK_MODE mode = FRONT_GATEWAY_MODE, int threads = 2) {
    relay_.UseForThisProcess();
    auto container = std::make_unique<FakeContainer>(mode);
    container_ = container.get();
    link_ = &Immortal<TeskRelay>(std::move(container));
    ctrl_ = link_->GetRelayCtrl();
    handle_ = link_->GetRelayEvtHandle();
    tesk_module_thread_init();
    qc_epoll_module_init({.total = threads});
    loops_ = net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool();
  }

  void Start(TESK_SOCKET_WORK_MODE mode = FRONT_GATEWAY_MODE, int threads = 2) {
    Build(mode, threads);
    ASSERT_EQ(link_->connect(), 0);
    ASSERT_TRUE(relay_.WaitFor(relay_type::kGateway));
    Settle();
  }

  FakeConnection& NewConnection(uint32_t host, int loop = 0) {
    return Immortal<FakeConnection>(host, loops_[loop], next_fd_++);
  }

  bool Bind(FakeConnection& connection) {
    return RunOn(connection.loop, [&] {
      return handle_->BindHostId_ConnectionID(connection.id, connection.host, &connection);
    });
  }

  FakeConnection& Query(uint32_t host, int loop = 0) {
    FakeConnection& connection = NewConnection(host, loop);
    EXPECT_TRUE(Bind(connection));
    const QueryHostReq request{host, 0xA1B2C3D4};
    handle_->StartHostQueryRequest(&request);
    Settle();
    return connection;
  }

  FakeConnection& Register(uint32_t host, int loop = 0) {
    FakeConnection& connection = NewConnection(host, loop);
    EXPECT_TRUE(Bind(connection));
    RunOn(connection.loop, [&] { handle_->StartHostRegisterRequest(host); });
    Settle();
    return connection;
  }

  void Delete(FakeConnection& connection,
              RELAY_HOST_DELETE_CAUSE cause = RELAY_HOST_DELETE_CONNECTION_CLOSED) {
    handle_->SendDeleteHostReq(connection.host, cause, connection.id, connection.fd);
    Flush(connection.loop);
  }

  // A round trip: the relay has then seen all that the relay thread was asked to send, and its
  // answers and earlier output have been handled on the relay thread and the protocol threads.
  void Settle() {
    const auto answered = [&] {
      return log_.Count("Got response: set current key, host_id: 0x0,");
    };
    const int before = answered();
    handle_->StartSetCurrentKeyRequest(0);
    ASSERT_TRUE(WaitUntil([&] { return answered() > before; }));
    Flush(TeskRelayCtrl::GetCtrlThreadMain());
    for (base::MessageLoop* loop : loops_) Flush(loop);
  }

  // -1 for a host that is not in the table.
  int Status(uint32_t host) {
    return RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] {
      const HostNode* const node = ctrl_->GetHost(host);
      return node ? node->status : -1;
    });
  }

  std::vector<uint32_t> HostsOf(uint8_t type) {
    std::vector<uint32_t> hosts;
    for (const RelayMessage& message : relay_.Received(type)) hosts.push_back(message.host());
    return hosts;
  }

  // The link's threads go on after the test, and must not find these gone.
  ScriptedRelay& relay_ = Immortal<ScriptedRelay>();
  LogCapture& log_ = Immortal<LogCapture>();
  FakeContainer* container_ = nullptr;
  TeskRelay* link_ = nullptr;
  TeskRelayCtrl* ctrl_ = nullptr;
  TeskQuicRelayEventHandle* handle_ = nullptr;
  std::vector<base::MessageLoop*> loops_;
  int next_fd_ = 100'000;
};

}  // namespace test
