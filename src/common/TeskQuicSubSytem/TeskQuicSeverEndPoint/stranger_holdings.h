#pragma once

#include <cstddef>
#include <string>

// What anyone who can send a datagram can make the front gateway hold, each counted where its own
// bound is kept. Once a flood is over, all but the last three come back to what they were before;
// those three are caches whose bounds are fixed. Gathered on the endpoint's dispatch loop; a copy
// goes anywhere.
struct StrangerHoldings {
  // Datagrams of connection ids that no connection has bound, from their read until handled.
  size_t datagrams = 0;
  // Addresses whose first packets wait for room in the host queries' bounds.
  size_t waiting_addresses = 0;
  // Host queries that count against their bounds: written or still to be, and not yet answered.
  size_t host_queries = 0;
  // Connections that have had no hello accepted, and those among them closed to make room.
  size_t unestablished_connections = 0;
  size_t evicted_connections = 0;
  // Datagrams that wait beside a connection for the relay's answer about its host.
  size_t waiting_datagrams = 0;
  // Relay answers kept for hosts that have not authenticated, within their hold time.
  size_t kept_answers = 0;
  // Received datagrams of anyone, strangers or not, that no thread has handled yet.
  size_t backlog = 0;
  // Bounded caches: connection ids already reported unknown, and freed receive buffers kept.
  size_t unknown_ids = 0;
  size_t spare_buffers = 0;

  // The text of the status line that follows the client counts.
  std::string Describe() const;
};
