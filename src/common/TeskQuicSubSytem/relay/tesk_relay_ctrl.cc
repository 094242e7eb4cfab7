// The connection to the relay: opening, closing, reading and writing it.

#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/files/scoped_file.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "base/timer/timer.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_packet_sequence.h"
#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/orvel/system_util.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "common/util/relay_settings.h"
#include "net/base/ip_endpoint.h"
#include "service/statistic/report_control.h"

using RelayPacketFormat::RelayPacketSequence;

namespace {

constexpr int kSocketBufferSize = 1 << 20;
constexpr std::chrono::seconds kReconnectDelay{1};
constexpr uint64_t kMaxUsualWrites = 1000;

// The program sets the simulator's port there when it runs one, since that port is chosen late.
uint16_t RelayPort() { return static_cast<uint16_t>(tesk_relay_tcp_port); }

// True on success. A caller may ignore the result where the link works without the option.
bool SetOption(const base::ScopedFD& socket, int level, int option, int value) {
  return setsockopt(socket.get(), level, option, &value, sizeof(value)) == 0;
}

// While the link is down every message tries to open it, so these lines are rate-limited, each on
// its own: no stranger causes them, and a flood of strangers' lines must not hide them.
base::ScopedFD OpenSocket(const std::string& ip) {
  // Each failure returns an invalid descriptor, and the ScopedFD of the caller's scope closes a
  // socket that was already created.
  const auto fail = [](const std::string& reason) {
    LOG_IF(WARNING, WITHIN_LOG_RATE()) << reason;
    return base::ScopedFD();
  };
  base::ScopedFD socket(CreateSystemTcpSocket());
  if (!socket.is_valid()) return fail("Create relay node socket failed!");

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(RelayPort());
  address.sin_addr.s_addr = ConvertIpToInetAddr(ip);
  if (address.sin_addr.s_addr == INADDR_NONE) return fail("Convert sockaddr failed!");

  // Buffer sizes are set before connecting, because TCP agrees on its window scaling during the
  // handshake.
  if (!SetOption(socket, SOL_SOCKET, SO_RCVBUF, kSocketBufferSize)) {
    return fail("Failed to set socket recv size");
  }
  if (!SetOption(socket, SOL_SOCKET, SO_SNDBUF, kSocketBufferSize)) {
    return fail("Failed to set socket send size");
  }
  // Sends small packets without delay. A failure is ignored, as it costs only latency.
  SetOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
  if (connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("socket connect failed,relay ip:" + ip);
  }
  // Comes after connect, which treats any nonzero result as a failure; on a non-blocking socket it
  // would report a connection still in progress that way.
  SetSystemSocketNonBlocking(socket.get());
  return socket;
}

// The name is resolved anew on each attempt, so a changed address is picked up by a reconnect.
// Only the first result is tried.
base::ScopedFD OpenRelaySocket() {
  std::vector<std::string> addresses;
  if (!kry::nslookup_v4(tesk_relay_tcp_address, addresses)) {
    LOG_IF(WARNING, WITHIN_LOG_RATE())
        << "nslookup_v4 for relay (" << tesk_relay_tcp_address << ") fail!";
    return {};
  }
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "nslookup_v4 for relay (" << tesk_relay_tcp_address
                                  << ") success, result: " << addresses.front();
  return OpenSocket(addresses.front());
}

}  // namespace

TeskRelayCtrl::TeskRelayCtrl(RelayContainer* container)
    : container_(container),
      packet_sequence_(std::make_unique<RelayPacketSequence>(this)),
      send_queue_(std::make_unique<RelaySendQueue>(
          container, [this](uint32_t msg_seq) { PostWriter(msg_seq); },
          [this](RelaySendQueue::HostQuery query) {
            return host_query_budget_.Counts(query.host_id, query.transaction_id);
          })),
      keep_alive_interval_(tesk_relay_keepalive_interval) {
  // Version 1 is assumed for each type until the relay answers the gateway registration.
  for (std::atomic<uint8_t>& version : relay_versions_) version = 1;
  ReportControl::GetInstance()->RegisterReporter(this, 2, kRelayConnectionStatus,
                                                 kRelayPortThroughput);
}

TeskRelayCtrl::~TeskRelayCtrl() {
  // Descriptor 0 stands for "no link" throughout this class.
  if (GetFd() != 0) Close();
}

base::MessageLoop* TeskRelayCtrl::GetCtrlThreadMain() {
  return tesk_main_loop_get(MODULE_RELAY_CTRL);
}

const char* TeskRelayCtrl::ModeName() const { return container_->WorkModeName(); }

std::string TeskRelayCtrl::ToRelay() const {
  return std::string(" [ACCESS: ") + ModeName() + "->RELAY] , ";
}

std::string TeskRelayCtrl::FromRelay() const {
  return std::string(" [ACCESS: Relay->") + ModeName() + "] , ";
}

// Makes one attempt on the control thread and waits for it. The lambda may capture locals by
// reference because this frame lives until the signal. On the control thread itself the work has
// to run directly, since a posted task could never run while the thread waits.
int TeskRelayCtrl::Connect() {
  int result = -1;
  base::WaitableEvent done(/*manual_reset=*/false, /*initially_signaled=*/false);
  RunOrPost(GetCtrlThreadMain(), FROM_HERE, [&] {
    result = ConnectOnCtrlThread();
    done.Signal();
  });
  done.Wait();
  return result;
}

// Returns 0 at once if the link is up, so callers use it to make sure of a link before they write.
// A new link is registered with epoll, and its registrations are queued ahead of everything that
// waits.
int TeskRelayCtrl::ConnectOnCtrlThread() {
  if (GetFd() != 0) return 0;
  base::ScopedFD socket = OpenRelaySocket();
  if (!socket.is_valid()) return -1;
  // From here on the descriptor is a plain number that Close has to close.
  const int fd = socket.release();
  SetFd(fd);
  // Cleared for each link, so that Reconnect can tell one that was closed before a byte arrived.
  relay_has_spoken_ = false;

  // Epoll gets the address of this element, so elements must stay in place when more are added.
  // Each link has its own entry, which records the generation it belongs to.
  callback_contexts_.push_back({kCallbackMagic, this, generation_});
  epoll_register_tesk_relay(true, fd, net::IPEndPoint());
  epoll_register_event_callback(0, fd, &callback_contexts_.back(), true, &EpollEventHander);
  LOG(INFO) << "Relay tcp connection on " << tesk_relay_tcp_address << " fd=" << fd;

  base::MessageLoop* const loop = GetCtrlThreadMain();
  // The timer is made for the first link only and keeps running over later reconnects.
  if (!keep_alive_timer_) {
    keep_alive_timer_ = std::make_unique<base::RepeatingTimer<TeskRelayCtrl>>();
    loop->PostTask(FROM_HERE, [this] { StartKeepAliveTimer(); });
  }
  // Queued now, not by a later task: the writer may write on the new link at once, and what waits
  // must not go ahead of the registrations.
  send_queue_->QueueFirst([this] {
    SendGatewayRegistrationReq();
    ReRegisterAllHostID();
  });
  // Posted, so the queries are made after the registrations have been queued above.
  loop->PostTask(FROM_HERE, [this] { SendPendingHostQueries(); });
  return 0;
}

void TeskRelayCtrl::Reconnect() {
  // Something that accepts connections only to close them must not keep this thread spinning.
  if (!relay_has_spoken_) std::this_thread::sleep_for(kReconnectDelay);
  // Switched off, the link stays down; once it is on again, the next message opens it.
  while (param_relay_enabled.get() != 0 && ConnectOnCtrlThread() != 0) {
    // This sleep holds up the control thread, so its other tasks wait until the link is back or
    // switched off.
    std::this_thread::sleep_for(kReconnectDelay);
  }
}

// Takes the link down without opening a new one; a caller that wants one at once calls Reconnect.
// Queued messages are kept.
void TeskRelayCtrl::Close() {
  const int fd = GetFd();
  LOG(INFO) << "Relay tcp connection is closed for fd " << fd;
  if (fd == 0) return;
  epoll_register_tesk_relay(false, fd, net::IPEndPoint());
  CloseSystemSocket(fd);
  // Events already posted for the old link carry the old number and are ignored, even if the
  // system gives the next socket the same descriptor. With generation 3 closed, the current one is
  // 4 and a late event marked 3 does nothing.
  ++generation_;
  link_losses_.fetch_add(1);
  // Input that was cut off in the middle of a packet cannot be continued by the bytes of another
  // link.
  packet_sequence_->Reset();
  // The same goes for output: a packet that was partly written has to start from its first byte on
  // the next link.
  send_queue_->RewindPartialPacket();
  SetFd(0);
}

// Each change of the descriptor is reported at once, so the connection status need not wait for
// the next periodic report.
void TeskRelayCtrl::SetFd(int fd) {
  fd_ = fd;
  DoReport(kRelayConnectionStatus);
}

// Hands the event over to the control thread, where the link's state is kept. The generation
// travels with it as a copy and is compared there.
void TeskRelayCtrl::EpollEventHander(int fd, const net::IPEndPoint& /*address*/, int events,
                                     void* context) {
  const auto [magic, ctrl, generation] = *static_cast<const EpollCallbackContext*>(context);
  if (magic != kCallbackMagic) {
    LOG(INFO) << "TeskRelayCtrl::EpollEventHander magic check error";
    return;
  }
  if (base::MessageLoop* loop = GetCtrlThreadMain()) {
    loop->PostTask(FROM_HERE, base::Bind(&TeskRelayCtrl::DispatchEpollEvt, base::Unretained(ctrl),
                                         fd, events, generation));
  }
}

void TeskRelayCtrl::DispatchEpollEvt(int fd, int events, uint64_t generation) {
  // The generation is compared again for each event, because handling one may close the link. If a
  // failed write closes it, the error bit of the same event no longer applies, and a link opened
  // since is left alone.
  const auto is_due = [&](int event) { return (events & event) && generation == generation_; };
  if (is_due(EPOLL_EVT_IN)) {
    VLOG(1) << "TeskRelay::EpollEventHander EPOLL_EVT_IN ,fd=" << fd;
    // False means that the relay closed its side. Only this case reconnects immediately.
    if (!ProcessRelaySocketDataIn(fd)) {
      Close();
      return Reconnect();
    }
  }
  if (is_due(EPOLL_EVT_OUT)) {
    VLOG(1) << "TeskRelay::EpollEventHander EPOLL_EVT_OUT,fd=" << fd;
    ProcessRelayCanWrite(fd);
  }
  if (is_due(EPOLL_EVT_ERR)) {
    LOG(INFO) << "TeskRelay::EpollEventHander EPOLL ERROR,fd is " << fd;
    // No reconnect here: the next message to be written opens the link again.
    Close();
  }
}

bool TeskRelayCtrl::ProcessRelaySocketDataIn(int fd) {
  const uint64_t queued = packet_sequence_->peek_input_totalsize();
  const RelayPacketSequence::ReadResult result = packet_sequence_->ReadSocket(fd);
  // The growth of the buffered input is the number of bytes just read. This must be taken before
  // parsing consumes them.
  if (const uint64_t received = packet_sequence_->peek_input_totalsize() - queued) {
    VLOG(3) << "TeskRelayCtrl::ProcessRelaySocketDataIn fd receied packet size " << received
            << " on" << ModeName();
    Count(kTcpRxSize, received);
    relay_has_spoken_ = true;
  }

  // Lists are opened while parsing and handed over at the end of a round, so none may be left from
  // the round before.
  CHECK_EQ(open_lists_, 0);
  uint64_t steps = 0;
  while (packet_sequence_->doParse(0)) ++steps;
  Count(kTcpRxPackages, steps);
  // Handing over once after all packets are parsed lets data for one host travel as one list.
  SendRelayBufferDataToQuic();
  // The end of the stream is reported only now, so packets that arrived just before it are still
  // handled.
  return result != RelayPacketSequence::ReadResult::kEndOfFile;
}

int TeskRelayCtrl::ProcessRelayCanWrite(int /*fd*/) {
  SendBufferredPacket(send_queue_->NextMessageSequence());
  return 1;
}

// The relay thread makes only the gateway's own messages; the first that a request makes carries
// its charge.
void TeskRelayCtrl::AddPacketInfoList(RelayPacket packet, std::optional<uint32_t> in_name_of) {
  if (base::MessageLoop::current() != GetCtrlThreadMain()) {
    return send_queue_->AddPacketInfoList(std::move(packet), in_name_of);
  }
  // `after` is copied and so applies to each message of the request, while the charge and the
  // query are taken out and go with the first one only.
  send_queue_->AddOwnPacket(std::move(packet), {.charge = std::move(request_.charge),
                                                .after = request_.after,
                                                .query = std::exchange(request_.query, {})});
}

// Messages made on the control thread while `handle` runs are attributed to this request. It is
// cleared afterwards so that later ones, such as pings, carry nothing of it. Calls must not be
// nested, as the inner one would clear the outer request.
void TeskRelayCtrl::RunRequest(RelaySendQueue::OwnRequest request,
                               const std::function<void()>& handle) {
  request_ = std::move(request);
  handle();
  request_ = {};
}

bool TeskRelayCtrl::WaitForSendRoom(base::Closure resume) {
  return send_queue_->WaitForRoom(std::move(resume));
}

size_t TeskRelayCtrl::CurrentSendBacklog() { return send_queue_->CurrentBacklog(); }

void TeskRelayCtrl::PostWriter(uint32_t msg_seq) {
  // One waiting writer serves all threads. Both sides exchange the flag, so that a writer sees the
  // list of every sender that found it set.
  if (writer_posted_.exchange(true)) return;
  GetCtrlThreadMain()->PostTask(FROM_HERE, [this, msg_seq] {
    // Cleared before the writing begins. A sender that adds a message during the write then posts
    // another writer, and its message cannot be left behind.
    writer_posted_.exchange(false);
    SendBufferredPacket(msg_seq);
  });
}

void TeskRelayCtrl::SendBufferredPacket(uint32_t msg_seq) {
  VLOG(1) << "TeskRelayCtrl::SendBufferredPacket send packet begin msg_seq=" << msg_seq;
  // Messages are discarded only if the relay is switched off and the link is down. A link that is
  // still up goes on sending.
  if (GetFd() == 0 && param_relay_enabled.get() == 0) return send_queue_->Discard();
  // After a failed attempt the messages stay in the queue, and the next writer tries again.
  if (ConnectOnCtrlThread() != 0) return;

  RelaySendQueue::Tally tally;
  if (send_queue_->SendTcpOnCtrlThread(GetFd(), tally) == RelaySendQueue::SendResult::kFailed) {
    LOG(ERROR) << "TeskRelayCtrl is closed by Relay !!";
    Close();
  }
  // Counted after a failure too, since the tally holds what was written before it.
  Count(kTcpTxSize, tally.bytes);
  Count(kTcpTxPackages, tally.packets);
  Count(kSentIndications, tally.packets);
  Count(kSentSize, tally.packet_bytes);

  LOG_IF(ERROR, tally.writes > kMaxUsualWrites)
      << "[" << ModeName() << "] SendBufferedPacket overflow, send_packet_count: " << tally.packets
      << ", send_packet_size: " << tally.bytes;
  VLOG(3) << "TeskRelayCtrl::SendBufferredPacket send packet: send_packet_cnt=" << tally.packets
          << " send_packet_size=" << tally.bytes << " on" << ModeName();
}

void TeskRelayCtrl::StartKeepAliveTimer() {
  CHECK(base::MessageLoop::current() == GetCtrlThreadMain());
  keep_alive_timer_->SetTaskRunner(GetCtrlThreadMain()->task_runner());
  keep_alive_timer_->Start(FROM_HERE, base::TimeDelta::FromSeconds(keep_alive_interval_),
                           [this] { KeepAliveTimerExpired(); });
  // Traffic from before the timer's start is left out of the figures.
  for (std::atomic<uint64_t>& counter : counters_) counter = 0;
}

void TeskRelayCtrl::KeepAliveTimerExpired() { SendRelayPingData(); }

void TeskRelayCtrl::DumpRelayInterfaceLog(const TcpRelayPacket* message) const {
  const TeskRelayMsgType type = message->head().msg_type;
  // Data messages are left out, as they would drown the others in the log.
  if (type == TESK_RELAY_MSG_DATA_STREAM_IND || type == TESK_RELAY_MSG_DATA_GRAM_IND) return;
  VLOG(1) << "msg_type: " << RelayPacketSequence::msg_name(type) << " received from relay";
}

// Picks the handler by message type and returns its result. Types that need no action and unknown
// ones return true, so an unfamiliar message does not disturb the link.
bool TeskRelayCtrl::ProcessAndForwardPacket(TcpRelayPacket* message, int /*arg*/) {
  DumpRelayInterfaceLog(message);
  switch (message->head().msg_type) {
    case TESK_RELAY_MSG_QUERY_HOST_RESP:
      return OnRelayQueryConnectionResponse(message);
    case TESK_RELAY_MSG_REGI_RESP:
      return OnRelayRegistrationResponse(message);
    case TESK_RELAY_MSG_DATA_STREAM_IND:
      return OnRelayDataInd(message);
    case TESK_RELAY_MSG_DATA_GRAM_IND:
      return OnRelayDatagramInd(message);
    case TESK_RELAY_MSG_SHUTDOWN_REQ:
      return OnRelayShutDownRequest(message);
    case TESK_RELAY_MSG_CONTROL_INDICATIION:
      return OnRelayControlIndication(message);
    case TESK_RELAY_MSG_UPDATE_SEND_HOP_RESP:
      return OnRelayUpdateNextSendHopResp(message);
    case TESK_RELAY_MSG_UPDATE_RECV_HOP_RESP:
      return OnRelayUpdateNextRecvHopResp(message);
    case TESK_RELAY_MSG_ADD_NEW_KEY_RESP:
      return OnRelayAddNewKeyResp(message);
    case TESK_RELAY_MSG_SET_CURRENT_KEY_RESP:
      return OnRelaySetCurrentKeyResp(message);
    case TESK_RELAY_MSG_GW_REGI_RESP:
      return OnGateWayRegisterResp(message);
    case TESK_RELAY_MSG_UNREGI_RESP:
    case TESK_RELAY_MSG_PONG:
      return true;
    default:
      LOG(INFO) << "TeskRelayCtrl::ProcessAndForwardPacket unknown message handle for message type "
                << RelayPacketSequence::msg_name(message->head().msg_type);
      return true;
  }
}

// Returns true, as for a handled message, so one short message costs only itself.
bool TeskRelayCtrl::DropShortMessage(const TcpRelayPacket* message) {
  LOG_IF(ERROR, WITHIN_LOG_RATE())
      << "relay message is too short and dropped, length " << message->head().length
      << " msg_type: " << RelayPacketSequence::msg_name(message->head().msg_type);
  return true;
}

bool TeskRelayCtrl::OnGateWayRegisterResp(TcpRelayPacket* message) {
  const std::optional<base::ByteSpan> versions = ParseGatewayRegistrationResponse(message->body());
  // A response that cannot be parsed leaves the versions known so far in place.
  if (!versions) return DropShortMessage(message);
  for (size_t type = 0; type < relay_versions_.size(); ++type) {
    relay_versions_[type] = (*versions)[type];
  }
  LOG(INFO) << FromRelay() << "Got response: register gateway, relay version: ";
  return true;
}

// Serves both the immediate status report from SetFd and the registered reporting of the two
// items.
void TeskRelayCtrl::DoReport(StatisticItem item) {
  if (item == kRelayConnectionStatus) {
    // One value: 1 while a link is up, 0 otherwise.
    const uint32_t status[] = {GetFd() > 0};
    return SendValues(item, std::span(status));
  }
  // The string literal is always true and only adds its text to the failure message.
  CHECK(item == kRelayPortThroughput && "Statistic type mismatch");
  uint64_t figures[kCounterCount];
  // Reading and zeroing is one atomic step, so a count added by another thread lands either in
  // this report or in the next. Each figure thus covers the time since the last report.
  for (size_t i = 0; i < kCounterCount; ++i) figures[i] = counters_[i].exchange(0);
  SendValues(item, std::span(figures));
}
