#pragma once

#include <cstdint>
#include <string>

#include "common/SharedOutInterface/protocol_message.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/keys/wiped_string.h"

// The relay's answers on their way from the relay thread to a connection's loop.

struct evtHostQueryRsp : ProtocolMessage {
  evtHostQueryRsp() : ProtocolMessage(kHostQueryRspMessage) {}

  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t host_state = 0;
  QC_ERROR_TYPE error = kQcNoError;
  // The master key, the transport key and its predecessor, the authentication key and its
  // predecessor, and the suite's number as text. Exactly as long as the lengths below say. Each
  // copy of an answer wipes its own.
  WipedString key_buffer;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
  uint32_t master_key_len = 0;
  uint32_t transport_key_len = 0;
  uint32_t auth_key_len = 0;
  uint32_t cipher_suite_len = 0;
  uint64_t key_remain_time = 0;  // Seconds.
};

struct evtHostRegRsp : ProtocolMessage {
  evtHostRegRsp(uint64_t connection, uint32_t host, bool failed)
      : ProtocolMessage(kHostRegRspMessage),
        connection_id(connection),
        host_id(host),
        register_failed(failed) {}

  uint64_t connection_id;
  uint32_t host_id;
  bool register_failed;
};

struct evtAddNewKeyRsp : ProtocolMessage {
  evtAddNewKeyRsp(uint32_t host, uint32_t transaction, uint32_t relay_result)
      : ProtocolMessage(kAddNewKeyRspMessage),
        host_id(host),
        transaction_id(transaction),
        result(relay_result) {}

  uint32_t host_id;
  uint32_t transaction_id;
  uint32_t result;  // 0 for success.
};
