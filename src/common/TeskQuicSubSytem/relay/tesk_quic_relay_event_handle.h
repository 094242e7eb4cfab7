#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/relay/relay_answers.h"
#include "common/TeskQuicSubSytem/relay/relay_host_context.h"
#include "common/TeskQuicSubSytem/relay/relay_requests.h"
#include "common/util/parameter.h"
#include "include/orvel/rw_lock.h"

class RelayContainer;
class TeskRelay;

// Where the relay thread and the protocol threads meet: it binds host ids to connections, starts
// their requests, sends the answers back and writes relayed data into their streams. Owned by
// TeskRelay. A binding and its data are changed only on the loop of its connection.
class TeskQuicRelayEventHandle {
 public:
  TeskQuicRelayEventHandle(RelayContainer* container, TeskRelay* relay);
  TeskQuicRelayEventHandle(const TeskQuicRelayEventHandle&) = delete;
  TeskQuicRelayEventHandle& operator=(const TeskQuicRelayEventHandle&) = delete;
  ~TeskQuicRelayEventHandle();

  // For connections, on their own loop. A connection is named by its id and its descriptor.

  // False, with nothing changed, while another connection holds the host. The holder may bind
  // again.
  bool BindHostId_ConnectionID(uint64_t connection_id, uint32_t host_id,
                               RelayHandleInterface* handle);
  // Until its holder has authenticated, the log lines about a binding are rate-limited.
  void OnHelloAccepted(uint32_t host_id);

  void StartHostQueryRequest(const QueryHostReq* request);
  void StartHostRegisterRequest(uint32_t host_id);
  void StartAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id, uint32_t transport_key_len,
                             uint32_t auth_key_len, const std::string& transport_key,
                             const std::string& auth_key);
  void StartSetCurrentKeyRequest(uint32_t host_id);

  // Resumes the data of a connection whose stream had taken too little. Call it from a posted task.
  void processRelayDataCanWrite(uint64_t connection_id, base::MessageLoop* runtime);

  // For any thread. What changes a binding is done at once on its loop, and posted from others.

  // Ends the binding if the given connection holds it.
  void SendDeleteHostReq(uint32_t host_id, RELAY_HOST_DELETE_CAUSE cause, uint64_t connection_id,
                         int fd);
  // Drops the data that waits for the host.
  void DeleteRelayBufferData(uint32_t host_id);
  // Ends the binding and has its connection closed.
  void SendShutDownRequest(uint32_t host_id);

  // Null for a host that is not bound.
  std::shared_ptr<tagHOST_CONTEXT> GetHostConextByRelayHostID(uint32_t host_id);
  base::MessageLoop* GetMessageLoopByRelayHostID(uint32_t host_id);
  // -1 for a loop that has never bound a host.
  int GetThreadBufferIndexByMessageLoop(base::MessageLoop* loop);
  size_t binding_count();

  // For the relay thread.

  bool CheckConnectionStatus(uint32_t host_id);
  void processHostQueryResponse(std::unique_ptr<evtHostQueryRsp> answer);
  void processRelayHostRegister(uint64_t connection_id, uint32_t host_id, bool failed);
  void processAddNewKeyResponse(uint32_t host_id, uint32_t transaction_id, uint32_t result);

  // For the loop of the host's binding.

  // `msg_seq` only labels a log line.
  void AddRelayHostDataInd(uint32_t host_id, RelayHostList list, int buffer_index,
                           uint32_t msg_seq);
  void DeleteRelayBufferedData(uint32_t host_id);
  void BlockRelayData(uint32_t host_id) { DeleteRelayBufferedData(host_id); }

  static QC_ERROR_TYPE HostState2QcError(int host_state);
  static uint32_t GetSendDataStreamId(uint8_t msg_type);

  RelayContainer* container() const { return container_; }
  bool LogInfor() const { return log_level_.get() <= 0; }
  bool LogDebug() const { return log_level_.get() <= -1; }

 private:
  using ContextPtr = std::shared_ptr<tagHOST_CONTEXT>;

  // The hosts of one protocol thread that have data waiting. That thread only.
  struct BufferSlot {
    std::list<ContextPtr> protocol_buffer_pool_;
    std::unordered_map<uint64_t, ContextPtr> blocked_protocol_list_;  // By connection id.
    bool continue_send_pending_ = false;
  };

  struct SendPass {
    uint64_t bytes_written = 0;
    uint64_t nodes_completed = 0;
    // Data is left for which no stream will send a can-write notice.
    bool unfinished = false;
  };

  // Bindings.
  void CheckGatewayMode() const;
  ContextPtr FindContext(uint32_t host_id);
  // The host's binding, new or old, and whether it is new.
  std::pair<ContextPtr, bool> FindOrCreateContext(uint64_t connection_id, uint32_t host_id,
                                                  RelayHandleInterface* handle);
  // These three need `host_context_lock_`.
  int SlotOf(base::MessageLoop* loop) const;
  int ClaimSlot(base::MessageLoop* loop);
  void DumpProtocolMsgLoop() const;
  void DeleteHost(tagHOST_CONTEXT& context, RELAY_HOST_DELETE_CAUSE cause);
  void UnBindHostId_ConnectionID(tagHOST_CONTEXT& context);
  void HandleShutDownRequest(tagHOST_CONTEXT& context);
  void SendDeleteQuicServerReq(uint32_t host_id, RELAY_HOST_DELETE_CAUSE cause);

  // Delivery.
  void StartSendAllRelayData(int buffer_index);
  void StartContinueSendAllRelayData(int buffer_index);
  void ReClaimAndMergeRelayData(RelayNodeList& list) const;
  void SendListData(tagHOST_CONTEXT& context, SendPass& pass);
  size_t DoProtocolSendData(uint8_t msg_type, RelayHandleInterface* handle, base::ByteSpan data,
                            uint64_t connection_id) const;
  void DumpSendPacketDetailInfor(base::ByteSpan data, size_t node_length, size_t taken,
                                 uint64_t connection_id) const;
  void DropBufferedData(tagHOST_CONTEXT& context);

  RelayContainer* const container_;
  TeskRelay* const relay_;
  const Parameter<int> log_level_{"System", "RelayHandle", 0};

  // Guards the host map and the loops of the slots.
  kry::RWLock host_context_lock_;
  std::unordered_map<uint32_t, ContextPtr> host_context_map_;

  // The first binding sizes these for good: the thread pool is built after this object.
  int max_used_thread_ = 0;
  std::vector<base::MessageLoop*> protocol_msgloop_runtime;
  std::vector<BufferSlot> slots_;
};
