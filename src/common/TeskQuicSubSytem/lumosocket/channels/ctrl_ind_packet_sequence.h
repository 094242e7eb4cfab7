#pragma once

#include "common/TeskQuicSubSytem/lumosocket/channels/record_sequence.h"

class CtrlIndicationHandleDispatch;

namespace L1Socket {

// Reassembles control indications for the dispatcher that owns it, on its loop.
class CtrlIndPacketSequence : public RecordSequence {
 public:
  explicit CtrlIndPacketSequence(CtrlIndicationHandleDispatch* dispatcher);

 private:
  std::optional<size_t> ParseHeader(base::ByteSpan header) override;
  bool HoldsBack(base::ByteSpan record) override;
  void OnRecord(base::ByteSpan record) override;
  void OnChunkRead(size_t size) override;

  CtrlIndicationHandleDispatch* const dispatcher_;
};

}  // namespace L1Socket
