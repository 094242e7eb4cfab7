// The bindings of hosts to connections, their requests and the answers. A forged first packet is
// enough to bind a host for a while, so most lines are rate-limited until it has authenticated.

#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"

#include <algorithm>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

namespace {

// Keeps a table that gives each host to one connection at a time, passes the host's requests to
// the relay link and routes the relay's answers back by host id. A bind creates the context or
// finds the one already there. Deletions and shutdowns move to the context's own thread, where a
// null `quic_server` means that the binding has ended. `host_context_lock_` guards the map and the
// slot table but not the fields of a context; lookups return shared pointers, so a context
// outlives its removal from the map.
constexpr TESK_SOCKET_WORK_MODE TESK_FGW = FRONT_GATEWAY_MODE;
constexpr TESK_SOCKET_WORK_MODE TESK_BGW = BACK_GATEWAY_MODE;

// Prints the fields that the lines of a bind share.
struct BindFields {
  uint32_t host_id;
  uint64_t connection_id;
  const char* mode_name;
};

// Goes back to decimal at the end because `std::hex` sticks to the stream, and callers print an fd
// or a buffer index after these fields.
std::ostream& operator<<(std::ostream& out, const BindFields& bind) {
  return out << "host_id: 0x" << std::hex << bind.host_id << " connection_id = 0x"
             << bind.connection_id << " on" << bind.mode_name << " host_id: 0x" << bind.host_id
             << std::dec;
}

// Both must match: a caller that knows only the connection id, or comes with another fd, does not
// count as the holder.
bool IsHeldBy(const tagHOST_CONTEXT& context, uint64_t connection_id, int fd) {
  return context.connectionId == connection_id && context.fd == fd;
}

}  // namespace

TeskQuicRelayEventHandle::TeskQuicRelayEventHandle(RelayContainer* container, TeskRelay* relay)
    : container_(container), relay_(relay) {}

TeskQuicRelayEventHandle::~TeskQuicRelayEventHandle() = default;

// Ends the process in any mode but the two gateway ones; binding and unbinding both start with it.
void TeskQuicRelayEventHandle::CheckGatewayMode() const {
  CHECK(container()->WorkMode() == TESK_FGW || container()->WorkMode() == TESK_BGW);
}

// Copies the shared pointer under the reader lock, so the caller may go on using the context after
// another thread has erased the entry. Null when the host is not bound.
TeskQuicRelayEventHandle::ContextPtr TeskQuicRelayEventHandle::FindContext(uint32_t host_id) {
  kry::ReaderLock lock(host_context_lock_);
  const auto found = host_context_map_.find(host_id);
  return found == host_context_map_.end() ? nullptr : found->second;
}

// A miss is an ordinary result, for instance when an answer arrives after the host was unbound, so
// callers must test for null.
std::shared_ptr<tagHOST_CONTEXT> TeskQuicRelayEventHandle::GetHostConextByRelayHostID(
    uint32_t host_id) {
  ContextPtr context = FindContext(host_id);
  VLOG_IF(0, !context && WITHIN_LOG_RATE())
      << "warning TeskQuicRelayEventHandle::GetHostConextByRelayHostID not found host_id: 0x"
      << std::hex << host_id;
  return context;
}

base::MessageLoop* TeskQuicRelayEventHandle::GetMessageLoopByRelayHostID(uint32_t host_id) {
  if (const ContextPtr context = FindContext(host_id)) return context->runtime;
  LOG(ERROR) << "TeskQuicRelayEventHandle::GetMessageLoopByRelayHostID host not found";
  return nullptr;
}

size_t TeskQuicRelayEventHandle::binding_count() {
  kry::ReaderLock lock(host_context_lock_);
  return host_context_map_.size();
}

// Only looks up: a loop that has not claimed a slot through a bind gets -1, and none is claimed
// for it here.
int TeskQuicRelayEventHandle::GetThreadBufferIndexByMessageLoop(base::MessageLoop* loop) {
  kry::ReaderLock lock(host_context_lock_);
  return SlotOf(loop);
}

// Takes no lock itself, so the caller must hold `host_context_lock_`, for reading or writing. Free
// slots hold null, so looking for `nullptr` yields the first free one; with loops {A, B, null,
// null} that is 2. -1 when there is no match.
int TeskQuicRelayEventHandle::SlotOf(base::MessageLoop* loop) const {
  const auto found = std::ranges::find(protocol_msgloop_runtime, loop);
  return found == protocol_msgloop_runtime.end() ? -1 : found - protocol_msgloop_runtime.begin();
}

// Needs the writer lock, since it may size and fill the tables. Slots belong to loops, not hosts:
// all hosts of one thread share its index, and unbinding a host does not free it.
int TeskQuicRelayEventHandle::ClaimSlot(base::MessageLoop* loop) {
  // The first claim sizes both tables, and `resize` fills the loop table with nulls, which mark
  // the slots as free. With 4 protocol threads there are 6 slots.
  if (max_used_thread_ == 0) {
    max_used_thread_ = RelayThreadSlotCount();
    protocol_msgloop_runtime.resize(max_used_thread_);
    slots_.resize(max_used_thread_);
  }
  // Looking for the loop's own slot first keeps a thread from taking a second one with its next
  // host.
  if (const int own = SlotOf(loop); own != -1) return own;
  const int free = SlotOf(nullptr);
  if (free == -1) {
    VLOG(0) << "protocol_msgloop_runtime is too little ,not found free message loop buffer";
    DumpProtocolMsgLoop();
    return -1;
  }
  protocol_msgloop_runtime[free] = loop;
  return free;
}

// `ClaimSlot` calls this with the writer lock held, so it must not take the lock itself. The
// condition of `VLOG_IF` also keeps `thread_name()` from being called on an empty slot.
void TeskQuicRelayEventHandle::DumpProtocolMsgLoop() const {
  for (int i = 0; i < max_used_thread_; ++i) {
    VLOG_IF(0, protocol_msgloop_runtime[i]) << "protocol_msgloop_runtime thread index " << i
                                            << " : " << protocol_msgloop_runtime[i]->thread_name();
  }
}

// Lookup and insertion happen under one writer lock, so two threads that bind the same host at
// once end up with the same context, and only one of them sees `true`.
std::pair<TeskQuicRelayEventHandle::ContextPtr, bool> TeskQuicRelayEventHandle::FindOrCreateContext(
    uint64_t connection_id, uint32_t host_id, RelayHandleInterface* handle) {
  const int fd = handle->GetWriterFd();
  base::MessageLoop* const runtime = handle->GetMessageLoop();
  kry::WriterLock lock(host_context_lock_);
  // `operator[]` adds a null entry for a new host, and the reference lets the code below fill it
  // in place. A context that is already there is returned untouched, whoever holds it.
  ContextPtr& entry = host_context_map_[host_id];
  if (entry) return {entry, false};
  const int slot = ClaimSlot(runtime);
  // Running out of slots ends the process, so a context never carries the index -1.
  CHECK(slot != -1);
  entry = std::make_shared<tagHOST_CONTEXT>(host_id, connection_id, fd, runtime, slot, handle);
  return {entry, true};
}

// True when the host belongs to this connection afterwards, whether newly bound or bound before.
// The first holder wins: if connection 100 on fd 5 holds the host, a bind from connection 200
// returns false and changes nothing.
bool TeskQuicRelayEventHandle::BindHostId_ConnectionID(uint64_t connection_id, uint32_t host_id,
                                                       RelayHandleInterface* handle) {
  constexpr char kPrefix[] = "accessLog TeskQuicRelayEventHandle::BindHostId_ConnectionID ";
  CheckGatewayMode();
  const auto [pContext, created] = FindOrCreateContext(connection_id, host_id, handle);
  const bool own = IsHeldBy(*pContext, connection_id, handle->GetWriterFd());
  if (own) {
    // A repeated bind must come from the thread the context was created for, because `quic_server`
    // is replaced without a lock. A new context already has the handle from its constructor.
    CHECK(created || pContext->runtime == base::MessageLoop::current());
    if (!created) pContext->quic_server = handle;
  }

  // The rate limiter is asked only when the caller is not an authenticated holder, so known hosts
  // are logged every time.
  if ((own && pContext->authenticated) || WITHIN_STRANGER_LOG_RATE()) {
    const BindFields fields{host_id, connection_id, container_->WorkModeName()};
    VLOG(0) << kPrefix << "begin " << fields << " quic_server=" << handle
            << "( fd=" << handle->GetWriterFd() << " )on thread "
            << handle->GetMessageLoop()->thread_name();
    VLOG_IF(0, created) << kPrefix << fields << " buffer=" << pContext->protocol_buffer_pool_index;
    VLOG_IF(0, !created) << kPrefix << "warning: " << fields << " has existed ";
  }
  return own;
}

// Takes effect only on the context's own thread, where the flag is read and written without a
// lock; from any other thread, or for an unbound host, the call does nothing.
void TeskQuicRelayEventHandle::OnHelloAccepted(uint32_t host_id) {
  const ContextPtr context = FindContext(host_id);
  if (context && context->runtime == base::MessageLoop::current()) context->authenticated = true;
}

// The caller must hold a shared pointer to `context`: erasing the entry drops the map's reference,
// and the fields are still read for the log line afterwards.
void TeskQuicRelayEventHandle::UnBindHostId_ConnectionID(tagHOST_CONTEXT& context) {
  CheckGatewayMode();
  // Tasks that were posted earlier and still hold this context see the null and do nothing.
  context.quic_server = nullptr;
  bool erased = false;
  {
    kry::WriterLock lock(host_context_lock_);
    const auto found = host_context_map_.find(context.host_id);
    // Only the holder's own entry goes, never one that took its place.
    if (found != host_context_map_.end() && found->second.get() == &context) {
      host_context_map_.erase(found);
      erased = true;
    }
  }
  LOG_IF(INFO, context.authenticated || WITHIN_STRANGER_LOG_RATE())
      << "[INTERFACE:QuicServer->RelayCtrl] , UnBindHostId_ConnectionID connection_id = 0x"
      << std::hex << context.connectionId << ", host_id: 0x" << context.host_id
      << (erased ? " ok" : " not found");
}

// May be called from any thread. The connection id and fd must be those of the holder, so a
// connection that lost or never got the host cannot delete another's binding.
void TeskQuicRelayEventHandle::SendDeleteHostReq(uint32_t host_id, RELAY_HOST_DELETE_CAUSE cause,
                                                 uint64_t connection_id, int fd) {
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context || !IsHeldBy(*context, connection_id, fd)) {
    VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
        << "TeskQuicRelayEventHandle::SendDeleteHostReq unknown host_id: 0x" << std::hex << host_id;
    return;
  }
  const base::MessageLoop* const current = base::MessageLoop::current();
  VLOG_IF(0, current != context->runtime)
      << "TeskQuicRelayEventHandle::SendDeleteHostReq connection_id = 0x" << std::hex
      << connection_id << std::dec
      << " base::MessageLoop::current()=" << (current ? current->thread_name() : "")
      << " context current buffer index=" << context->protocol_buffer_pool_index
      << " context->runtime=" << context->runtime->thread_name();
  // The lambda holds its own reference, which keeps the context alive until the task has run, even
  // if the host is unbound or bound anew in between.
  RunOrPost(context->runtime, FROM_HERE, [this, context, cause] { DeleteHost(*context, cause); });
}

// Runs on the context's thread. A second deletion of the same context finds `quic_server` null and
// returns, so the relay is told once per binding.
void TeskQuicRelayEventHandle::DeleteHost(tagHOST_CONTEXT& context, RELAY_HOST_DELETE_CAUSE cause) {
  if (!context.quic_server) return;
  VLOG_IF(0, context.authenticated || WITHIN_STRANGER_LOG_RATE())
      << "accessLog TeskQuicRelayEventHandle::DeleteHost  connection_id = 0x" << std::hex
      << context.connectionId << " on" << container_->WorkModeName() << " host_id: 0x"
      << context.host_id;
  DropBufferedData(context);
  // Before the unbind, or the query of the host's next connection could overtake this deletion and
  // lose its entry in the host table to it.
  relay_->GetRelayCtrl()->SendDeleteHostReqFromHandler(context.connectionId, context.host_id,
                                                       cause);
  UnBindHostId_ConnectionID(context);
}

// Unlike `SendDeleteHostReq`, this asks for no connection id or fd: whichever connection holds the
// host at the time of the lookup is the one shut down.
void TeskQuicRelayEventHandle::SendShutDownRequest(uint32_t host_id) {
  VLOG(0) << "accessLog TeskQuicRelayEventHandle::SendShutDownRequest host_id: 0x" << std::hex
          << host_id << " on" << container_->WorkModeName();
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context) return;
  RunOrPost(context->runtime, FROM_HERE, [this, context] { HandleShutDownRequest(*context); });
}

void TeskQuicRelayEventHandle::HandleShutDownRequest(tagHOST_CONTEXT& context) {
  VLOG(0) << "accessLog TeskQuicRelayEventHandle::HandleShutDownRequest connection_id = 0x"
          << std::hex << context.connectionId << "  host_id: 0x" << context.host_id << " on"
          << container_->WorkModeName();
  // The connection has closed meanwhile, and the host may be another's by now.
  if (!context.quic_server) return;
  DeleteHost(context, RELAY_HOST_DELETE_RELAY_SHUTDOWN);
  // The client is removed by host id, not by connection, which is why the check above has to come
  // first: without it a late task could remove the client of the host's next connection.
  SendDeleteQuicServerReq(context.host_id, RELAY_HOST_DELETE_RELAY_SHUTDOWN);
}

// The cause is not passed on; the container is given `kQcRemovedByRelay` whatever it was.
void TeskQuicRelayEventHandle::SendDeleteQuicServerReq(uint32_t host_id,
                                                       RELAY_HOST_DELETE_CAUSE /*cause*/) {
  VLOG(0) << "accessLog TeskQuicRelayEventHandle::SendDeleteQuicServerReq host_id: 0x" << std::hex
          << host_id << " on" << container_->WorkModeName();
  container_->SendRemoveClientByHostIDReq(host_id, kQcRemovedByRelay);
}

// An unbound host counts as not good; otherwise the answer is that of the session which holds the
// host now.
bool TeskQuicRelayEventHandle::CheckConnectionStatus(uint32_t host_id) {
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context) return false;
  VLOG(0) << "accessLog TeskQuicRelayEventHandle::CheckConnectStatus host_id: 0x" << std::hex
          << host_id << " connection_id = 0x" << context->connectionId << " on "
          << container_->WorkModeName();
  return container_->CheckQuicSessionStateGood(context->connectionId);
}

void TeskQuicRelayEventHandle::StartHostQueryRequest(const QueryHostReq* request) {
  VLOG_IF(0, LogInfor() && WITHIN_STRANGER_LOG_RATE())
      << "TeskQuicRelayEventHandle::StartHostQueryRequest host_id: 0x" << std::hex
      << request->host_id;
  relay_->sendL1Msg(PACKET_GW_HOST_QUERY_REQ, *request);
}

void TeskQuicRelayEventHandle::StartHostRegisterRequest(uint32_t host_id) {
  VLOG_IF(0, LogInfor()) << "TeskQuicRelayEventHandle::StartHostRegisterRequest host_id: 0x"
                         << std::hex << host_id;
  // Marks the host as authenticated before the request goes out. This has to run on the host's own
  // thread, or the mark is silently not made while the request is still sent.
  OnHelloAccepted(host_id);
  relay_->sendL1Msg(L1Socket::PACKET_GW_HOST_REGISTER_REQ, host_id);
}

// The message is the header, then the transport key, then the auth key, with nothing between them.
// For lengths of 16 and 32 it takes `sizeof(AddNewKeyReq)` + 48 bytes.
void TeskQuicRelayEventHandle::StartAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                                                     uint32_t transport_key_len,
                                                     uint32_t auth_key_len,
                                                     const std::string& transport_key,
                                                     const std::string& auth_key) {
  VLOG_IF(0, LogInfor()) << "TeskQuicRelayEventHandle::StartAddNewKeyRequest host_id: 0x"
                         << std::hex << host_id;
  // `append` stops at the end of a string that is too short, so without this check the header
  // could announce more key bytes than follow it. Strings longer than the stated length are
  // allowed and are cut to it.
  CHECK(transport_key_len <= transport_key.size() && auth_key_len <= auth_key.size());
  const AddNewKeyReq head{host_id, transaction_id, transport_key_len, auth_key_len};
  std::string request(base::AsChars(base::AsBytes(&head, sizeof(head))));
  request.append(transport_key, 0, transport_key_len).append(auth_key, 0, auth_key_len);
  relay_->sendL1Msg(PACKET_GW_ADD_NEW_KEY_REQ, request.data(), request.size());
}

void TeskQuicRelayEventHandle::StartSetCurrentKeyRequest(uint32_t host_id) {
  VLOG_IF(0, LogInfor()) << "TeskQuicRelayEventHandle::StartSetCurrentKeyRequest host_id: 0x"
                         << std::hex << host_id;
  relay_->sendL1Msg(PACKET_GW_SET_CURRENT_KEY_REQ, host_id);
}

// Goes to the connection that holds the host now, which need not be the one that asked. `error` is
// filled in before the answer is moved away.
void TeskQuicRelayEventHandle::processHostQueryResponse(std::unique_ptr<evtHostQueryRsp> answer) {
  const ContextPtr context = GetHostConextByRelayHostID(answer->host_id);
  if (!context) {
    VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
        << "TeskQuicRelayEventHandle::processHostQueryResponse error ,host_id: 0x" << std::hex
        << answer->host_id << " not found";
    return;
  }
  answer->error = HostState2QcError(answer->host_state);
  container_->ForwardProtocolMessage(context->connectionId, std::move(answer));
}

void TeskQuicRelayEventHandle::processRelayHostRegister(uint64_t connection_id, uint32_t host_id,
                                                        bool failed) {
  VLOG_IF(0, LogInfor()) << "TeskQuicRelayEventHandle::processRelayHostRegister host_id: 0x"
                         << std::hex << host_id << " registerOk=" << (failed ? "false" : "true")
                         << " on" << container_->WorkModeName();
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context) {
    VLOG(0) << "TeskQuicRelayEventHandle::processRelayHostRegister error ,host_id: 0x" << std::hex
            << host_id << " not found";
    return;
  }
  // Routing uses the connection in the context, while the event carries the `connection_id` that
  // came with the answer. The two differ when the host was bound to another connection in the
  // meantime.
  container_->ForwardProtocolMessage(
      context->connectionId, std::make_unique<evtHostRegRsp>(connection_id, host_id, failed));
}

// The transaction id and the result are passed on unchanged; an answer for a host that is no
// longer bound is logged and dropped.
void TeskQuicRelayEventHandle::processAddNewKeyResponse(uint32_t host_id, uint32_t transaction_id,
                                                        uint32_t result) {
  const ContextPtr context = GetHostConextByRelayHostID(host_id);
  if (!context) {
    VLOG(0) << "TeskQuicRelayEventHandle::processAddNewKeyResponse error ,host_id: 0x" << std::hex
            << host_id << " not found";
    return;
  }
  container_->ForwardProtocolMessage(
      context->connectionId, std::make_unique<evtAddNewKeyRsp>(host_id, transaction_id, result));
}

// The state is the index into the table: 0 gives `kQcNoError` and 3 gives
// `kQcInsufficientBalance`, while -1 or 4 gives `kQcUnknownHostState`. The order of the entries
// must therefore stay as it is.
QC_ERROR_TYPE TeskQuicRelayEventHandle::HostState2QcError(int host_state) {
  constexpr QC_ERROR_TYPE kByState[] = {kQcNoError, kQcInvalidHost, kQcHostProhibited,
                                        kQcInsufficientBalance};
  if (host_state >= 0 && host_state < std::ssize(kByState)) return kByState[host_state];
  LOG_IF(ERROR, WITHIN_LOG_RATE()) << "unknown relay error type";
  return kQcUnknownHostState;
}
