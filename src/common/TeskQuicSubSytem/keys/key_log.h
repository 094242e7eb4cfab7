#pragma once

#include <ostream>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"

namespace key_exchange {

// Stands in a log line for a key, a secret, a pin, a token or authentication data.
inline constexpr char kHidden[] = "<hidden>";

using base::Hex;

// Begins the log lines about a connection. The connection is only asked when a line is written.
struct LogPrefix {
  const char* operation;
  const KeyExchangeConnectionIf* connection;
  const char* separator = "";
};
inline std::ostream& operator<<(std::ostream& out, const LogPrefix& prefix) {
  return out << prefix.operation << prefix.connection->WorkModeName() << " connection_id = 0x"
             << Hex{prefix.connection->connection_id()} << prefix.separator;
}

// For the handlers of the state machines.
inline LogPrefix HandlerPrefix(const char* handler, const KeyExchangeConnectionIf* connection) {
  return {handler, connection, " , "};
}

}  // namespace key_exchange

#define KEY_LOG(connection) LOG(INFO) << (::key_exchange::LogPrefix{__func__, connection})
// For lines that a peer can cause with every message.
#define KEY_LOG_RATIONED(connection) \
  LOG_IF(INFO, WITHIN_LOG_RATE()) << (::key_exchange::LogPrefix{__func__, connection})
#define KEY_VLOG(level, connection) VLOG(level) << (::key_exchange::LogPrefix{__func__, connection})
