#pragma once

#include <list>

namespace net {

class TeskQuicSession;

// The streams of one session that wait for their sent data to be delivered before they close.
// Owned by the server or client connection, on its loop.
class ClosingStreams {
 public:
  void Add(int stream_id) { ids_.push_back(stream_id); }
  void Clear() { ids_.clear(); }
  bool empty() const { return ids_.empty(); }
  // After each packet: closes those that are ready, and forgets those that are gone.
  void Poll(TeskQuicSession& session);

 private:
  std::list<int> ids_;
};

}  // namespace net
