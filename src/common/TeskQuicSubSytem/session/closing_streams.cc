#include "common/TeskQuicSubSytem/session/closing_streams.h"

#include <utility>

#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"

namespace net {

void ClosingStreams::Poll(TeskQuicSession& session) {
  if (ids_.empty()) return;
  // Closing one stream can add others to the list.
  std::list<int> waiting = std::exchange(ids_, {});
  waiting.remove_if([&session](int stream_id) {
    TeskQuicDataStream* stream = session.FindDataStream(stream_id);
    return !stream || stream->TryToCloseStream();
  });
  ids_.splice(ids_.begin(), waiting);
}

}  // namespace net
