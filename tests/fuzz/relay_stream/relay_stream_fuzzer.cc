// The byte stream from the relay, cut into messages and handled by the gateway's relay link, which
// delivers what it carries to bound connections on a protocol thread.
//
// Input: one byte that chooses the size of the chunks in which the bytes arrive, one that chooses
// how many bytes a connection's stream takes at a time (0: it is blocked), then the stream. At the
// end the streams open up and the connections say so, and what was parked for them is delivered.
// Before each input, hosts 0x105 and 0x106 are bound to connections, and their registration has
// been asked for, so that a registration response from the relay lets data through to them; host
// 0x107 is bound too and waits for the answer to a query, whose keys are then taken as the server
// connection takes them. Each chunk is one read of the relay's socket, and ends as a read does:
// what it brought for each host is handed to the host's thread. After the input the bound hosts are
// deleted, since a shutdown or a refusal in one input must not decide what the next one reaches.
// What the gateway would send to the relay is discarded, as it is while the relay is switched off.
//
// An input leaves the heap as it found it: libFuzzer runs an input that allocates more than it
// frees again, with a scan of the whole heap for leaks. So the fixture waits for the threads until
// neither has anything left to do, and waits in a way that leaves nothing of its own on them.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/protocol_message.h"
#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_host_context.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_packet_sequence.h"
#include "common/TeskQuicSubSytem/relay/relay_requests.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kBoundHosts[] = {0x105, 0x106};
constexpr uint32_t kQueriedHost = 0x107;
// Far more than the hops that one input's work takes between the two threads.
constexpr int kMaxSettleRounds = 1000;

// The link ends each read of its socket by handing what the read brought for each host to the
// host's thread. Only the link reads, so that step is private; the fixture, which reads in its
// place, reaches it the one way the language leaves open: an explicit instantiation may name a
// private member.
using EndOfReadStep = void (TeskRelayCtrl::*)(int trace_level);
EndOfReadStep EndOfRead();
template <EndOfReadStep kStep>
struct EndOfReadAccess {
  friend EndOfReadStep EndOfRead() { return kStep; }
};
template struct EndOfReadAccess<&TeskRelayCtrl::SendRelayBufferDataToQuic>;

class Container final : public RelayContainer {
 public:
  TESK_SOCKET_WORK_MODE WorkMode() const override { return FRONT_GATEWAY_MODE; }
  void ForwardProtocolMessage(uint64_t, std::unique_ptr<ProtocolMessage> message) override {
    if (message->GetMessageType() != kHostQueryRspMessage) return;
    const auto& answer = static_cast<const evtHostQueryRsp&>(*message);
    TeskQuicKeyExchangeManager keys = TeskQuicKeyExchangeManager::WithPlaceholderKeys();
    keys.SaveKeyFromRelay(answer.key_buffer.data(), answer.master_key_len, answer.transport_key_len,
                          answer.auth_key_len, answer.key_remain_time, answer.cipher_suite_len);
  }
  void SendRemoveClientByHostIDReq(uint32_t, QC_ERROR_TYPE) override {}
  bool CheckQuicSessionStateGood(uint64_t) override { return true; }
};

// A connection whose streams take up to `room` bytes a write. Its loop only.
class Connection final : public RelayHandleInterface {
 public:
  Connection(uint32_t host, base::MessageLoop* loop, int fd)
      : host(host), id(uint64_t{host} << 32), loop_(loop), fd_(fd) {}

  base::MessageLoop* GetMessageLoop() override { return loop_; }
  int GetWriterFd() override { return fd_; }
  int SendProtocolMessage(std::unique_ptr<ProtocolMessage>) override { return 0; }
  int writeData(uint64_t, uint32_t, const iovec* data, uint32_t count) override {
    size_t offered = 0;
    for (uint32_t i = 0; i < count; ++i) offered += data[i].iov_len;
    return static_cast<int>(std::min(offered, room));
  }

  const uint32_t host;
  const uint64_t id;
  size_t room = SIZE_MAX;

 private:
  base::MessageLoop* const loop_;
  const int fd_;
};

// Waits for the tasks posted so far to a thread, and while it watches, counts the other tasks that
// the thread runs. Each of its tasks is made once and posted again for each wait, so that the
// thread, which may drop a task after the waiter has gone on, frees nothing that the wait
// allocated; and it watches only between Watch() and Unwatch(), since the thread allocates a little
// for each task that an observer sees. Made and used on the waiting thread.
class QuietWait final : public base::MessageLoop::TaskObserver {
 public:
  explicit QuietWait(base::MessageLoop* loop) : loop_(loop) {}

  void Watch() { Run(watch_); }
  void Wait() { Run(wait_); }
  void Unwatch() { Run(unwatch_); }
  uint64_t others() const { return others_.load(); }

  void WillProcessTask(const base::PendingTask&) override {}
  void DidProcessTask(const base::PendingTask& task) override {
    if (!task.task.Equals(wait_) && !task.task.Equals(watch_)) others_.fetch_add(1);
  }

 private:
  void Run(const base::Closure& task) {
    const bool posted = loop_->PostTask(FROM_HERE, task);
    CHECK(posted && done_.TimedWait(base::TimeDelta::FromSeconds(test::kPatience.count())))
        << "The loop did not run the task.";
  }

  base::MessageLoop* const loop_;
  base::WaitableEvent done_{/*manual_reset=*/false, /*initially_signaled=*/false};
  std::atomic<uint64_t> others_{0};
  const base::Closure watch_ = [this] {
    loop_->AddTaskObserver(this);
    done_.Signal();
  };
  const base::Closure wait_ = [this] { done_.Signal(); };
  // Unwatched while no notice runs, so that none follows the signal.
  const base::Closure unwatch_ = [this] {
    loop_->RemoveTaskObserver(this);
    done_.Signal();
  };
};

// Runs the decoders of every type over each message, then gives it to the link's own handler.
class Sink final : public RelayPacketProcess {
 public:
  explicit Sink(TeskRelayCtrl* ctrl) : ctrl_(ctrl) {}

  bool ProcessAndForwardPacket(TcpRelayPacket* message, int arg) override {
    const base::ByteSpan body = message->body();
    static_cast<void>(ParseHostResult(body));
    static_cast<void>(ParseQueryHostResponse(body));
    static_cast<void>(ParseGatewayRegistrationResponse(body));
    static_cast<void>(ParseStreamIndication(body));
    static_cast<void>(ParseDatagramIndication(body));
    static_cast<void>(ParseControlIndication(body));
    static_cast<void>(PeekL2Frame(body));
    return ctrl_->ProcessAndForwardPacket(message, arg);
  }

 private:
  TeskRelayCtrl* const ctrl_;
};

struct Gateway {
  Gateway() {
    param_relay_enabled.set(0);
    tesk_module_thread_init();
    qc_epoll_module_init({.total = 1});
    loop = net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool().at(0);
    int fd = 100'000;
    for (uint32_t host : kBoundHosts) {
      connections.emplace_back(std::make_unique<Connection>(host, loop, fd++));
    }
    connections.emplace_back(std::make_unique<Connection>(kQueriedHost, loop, fd++));
    relay_thread = std::make_unique<QuietWait>(TeskRelayCtrl::GetCtrlThreadMain());
    protocol_thread = std::make_unique<QuietWait>(loop);
  }

  void AddHosts() {
    TeskQuicRelayEventHandle* const handle = link->GetRelayEvtHandle();
    test::RunOn(loop, [&] {
      for (const auto& connection : connections) {
        handle->BindHostId_ConnectionID(connection->id, connection->host, connection.get());
        if (connection->host != kQueriedHost) handle->StartHostRegisterRequest(connection->host);
      }
    });
    const QueryHostReq query{kQueriedHost, 0xA1B2C3D4};
    handle->StartHostQueryRequest(&query);
    Settle();
  }

  void RemoveHosts() {
    TeskQuicRelayEventHandle* const handle = link->GetRelayEvtHandle();
    test::RunOn(loop, [&] {
      for (const auto& connection : connections) {
        handle->SendDeleteHostReq(connection->host, RELAY_HOST_DELETE_CONNECTION_CLOSED,
                                  connection->id, connection->GetWriterFd());
      }
    });
    Settle();
  }

  // Once its streams take everything and it has said so, a connection's host holds nothing of what
  // the relay sent it.
  void CheckNothingHeld() const {
    for (const auto& connection : connections) {
      const std::shared_ptr<tagHOST_CONTEXT> context =
          link->GetRelayEvtHandle()->GetHostConextByRelayHostID(connection->host);
      if (!context) continue;
      CHECK(context->held_memory.load() == 0 && context->held_indication_memory.load() == 0)
          << "host 0x" << std::hex << connection->host << " holds relay data that it could take";
    }
  }

  // The threads are watched for the whole of an input, so that Settle() can count their tasks.
  void Watch() const {
    relay_thread->Watch();
    protocol_thread->Watch();
  }
  void Unwatch() const {
    relay_thread->Unwatch();
    protocol_thread->Unwatch();
  }

  // Until a round of waits finds that neither thread has run anything else: the work of one
  // thread posts more to the other, to a depth that depends on the input.
  void Settle() const {
    for (int round = 0;; ++round) {
      CHECK_LT(round, kMaxSettleRounds) << "The relay and protocol threads keep posting work.";
      const uint64_t before = relay_thread->others() + protocol_thread->others();
      relay_thread->Wait();
      protocol_thread->Wait();
      if (relay_thread->others() + protocol_thread->others() == before) return;
    }
  }

  // Lives as long as the threads that use it.
  TeskRelay* const link = new TeskRelay(std::make_unique<Container>());
  base::MessageLoop* loop = nullptr;
  std::vector<std::unique_ptr<Connection>> connections;
  std::unique_ptr<QuietWait> relay_thread;
  std::unique_ptr<QuietWait> protocol_thread;
};

Gateway& TheGateway() {
  static Gateway* const gateway = new Gateway;
  return *gateway;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Gateway& gateway = TheGateway();
  if (size < 2) return 0;
  gateway.Watch();
  gateway.AddHosts();
  const size_t chunk = size_t{data[0]} * 8 + 1;
  const size_t room = data[1] == 0xFF ? SIZE_MAX : size_t{data[1]} * 16;
  test::RunOn(gateway.loop, [&] {
    for (const auto& connection : gateway.connections) connection->room = room;
  });
  test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] {
    TeskRelayCtrl* const ctrl = gateway.link->GetRelayCtrl();
    Sink sink(ctrl);
    RelayPacketFormat::RelayPacketSequence sequence(&sink);
    for (size_t at = 2; at < size; at += chunk) {
      const size_t length = std::min(chunk, size - at);
      std::unique_ptr<iov_node> buffer = iov_node::Allocate(length);
      std::memcpy(buffer->buffer, data + at, length);
      buffer->length = length;
      sequence.put_data_in(std::move(buffer));
      while (sequence.doParse(0)) {
      }
      (ctrl->*EndOfRead())(/*trace_level=*/1);
    }
  });
  gateway.Settle();
  test::RunOn(gateway.loop, [&] {
    for (const auto& connection : gateway.connections) {
      connection->room = SIZE_MAX;
      gateway.link->GetRelayEvtHandle()->processRelayDataCanWrite(connection->id, gateway.loop);
    }
  });
  gateway.Settle();
  gateway.CheckNothingHeld();
  gateway.RemoveHosts();
  gateway.Unwatch();
  return 0;
}
