#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "base/strings/stringpiece.h"
#include "net/quic/connection/judged_frames.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/recovery/quic_ack_notifier.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_flow_controller.h"
#include "net/quic/session/quic_stream_sequencer.h"

namespace net {

class QuicSession;

// One ordered, flow-controlled byte stream in each direction. Owned by its session (the handshake
// stream by the session's subclass), on the connection's thread.
//
// Almost any call may close the stream and go on using it afterwards, so a stream is never freed
// from inside one of its own operations or callbacks.
class ReliableQuicStream {
 public:
  ReliableQuicStream(QuicStreamId id, QuicSession* session);
  ReliableQuicStream(const ReliableQuicStream&) = delete;
  ReliableQuicStream& operator=(const ReliableQuicStream&) = delete;
  virtual ~ReliableQuicStream();

  virtual void OnStreamFrame(const QuicStreamFrame& frame);
  // Writes queued data as far as the windows and the connection allow. An override writes more, but
  // ends the stream only with a FIN that it buffered before: the session judges a packet's frames
  // on the ends that its streams hold (MayWriteItsEnd).
  virtual void OnCanWrite();
  // Run by the session when it closes the stream. Buffered bytes stay readable afterwards, and
  // reading them does not credit the connection a second time.
  virtual void OnClose();
  virtual void OnStreamReset(const QuicRstStreamFrame& frame);
  virtual void OnConnectionClosed(QuicErrorCode error, bool from_peer);
  // A frame was buffered or the end was reached; the sequencer tells whether there is data to read.
  virtual void OnDataAvailable() = 0;
  virtual void Reset(QuicRstStreamErrorCode error);
  virtual void CloseConnection(QuicErrorCode error);
  virtual void CloseConnectionWithDetails(QuicErrorCode error, const std::string& details);
  // From 0, served first, to 7.
  virtual QuicPriority EffectivePriority() const = 0;
  virtual void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame);
  virtual void CloseReadSide();
  // What the object takes, for a subclass to give its own size: a stream that finished on the wire
  // but stays for its reader is charged by it (FinishedStreamCost).
  virtual size_t ObjectSize() const { return sizeof(ReliableQuicStream); }

  // Writes what it can and queues the rest. `delegate`, if any, hears once when all is acked.
  void WriteOrBufferData(base::StringPiece data, bool fin,
                         QuicAckNotifier::DelegateInterface* delegate);
  // Writes what it can; the rest stays with the caller, who hears OnCanWrite later.
  QuicConsumedData WritevData(const iovec* iov, int iov_count, bool fin,
                              QuicAckNotifier::DelegateInterface* delegate);
  void CloseWriteSide();
  // Gives the connection's window back what the stream holds unread, so that while nobody reads
  // the stream only its own window holds the peer back, and the other streams go on.
  void CreditConnectionWithUnread();
  // For a subclass that has read everything up to the FIN.
  void OnFinRead();

  // True when the stream's highest received offset grew.
  bool MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset);
  void AddBytesSent(QuicByteCount bytes);
  // The sequencer reports bytes that were read, which credit the connection unless their frame did
  // as it arrived.
  void AddBytesConsumed(QuicByteCount bytes, bool credited_early);
  // With fetch-ahead a buffered frame credits the connection at once, while the session's room for
  // such frames lasts: the sequencer takes `held` of it, credits the frame's bytes, and gives the
  // room back once the frame is read.
  bool TakeEarlyCredit(QuicByteCount held);
  // A frame that holds `held` is about to be buffered: false when the session's bound on what
  // buffered frames hold would be passed, and then the connection closed as for a peer that sent
  // past its window, or, for a stream that waits for a socket, the stream reset.
  // Past the process's total on what all sessions' frames hold, which the session meets only beyond
  // its even share of it, an application stream is reset, and the connection goes on; a frame of
  // the handshake's stream or of a fixed channel closes the connection instead. A data frame at
  // `offset` that its reader takes as it arrives (`read_at_once`, ReadAtOnce) meets the session's
  // bound only.
  bool HoldFrame(QuicByteCount held, bool read_at_once = false);
  bool HoldFrameAt(QuicStreamOffset offset, QuicByteCount held);
  void ReleaseHeldFrame(QuicByteCount held);
  void AddConnectionBytesConsumed(QuicByteCount bytes);
  void ReleaseEarlyCredit(QuicByteCount held);
  void UpdateSendWindowOffset(QuicStreamOffset new_window);
  void MaybeSendBlocked();
  void DisableConnectionFlowControlForThisStream() { uses_connection_window_ = false; }
  // Whether what arrives on the stream only waits for a socket that may never take it (a listener,
  // a bound port). Past the session's bound on what buffered frames hold, a frame of such a stream
  // resets it alone, as a refused stream (QUIC_STREAM_CANCELLED), and drops what it holds, instead
  // of closing the connection.
  void set_socket_wait(SocketWait wait) { socket_wait_ = wait; }
  bool waits_for_socket() const { return socket_wait_ != SocketWait::kNone; }

  void SetFromConfig();
  FecProtection GetFecProtection() const {
    return always_fec_protect_ ? MUST_FEC_PROTECT : MAY_FEC_PROTECT;
  }

  // The bytes that flow control admits now.
  QuicByteCount GetCanWriteBufferSize() const;
  bool HasBufferedData() const { return !queued_data_.empty(); }
  bool HasFinalReceivedByteOffset() const { return fin_received_ || rst_received_; }
  // The peer's end arrived in full and ours was sent, while the stream was open: the end that
  // opened it counts it closed.
  bool finished_on_the_wire() const { return finished_on_the_wire_; }
  // What such a stream holds beyond its frames while its reader keeps it: no longer among the open
  // streams, it is charged to the session's bound on what buffered frames hold, as a frame is,
  // with its entry in the session's map of streams, until it closes.
  QuicByteCount FinishedStreamCost() const;
  // What sending its end now would charge it: the stream finishes on the wire, and stays for its
  // reader, when the peer's end has arrived in full, as `judged` (if touched) leaves it.
  QuicByteCount ChargeOfItsEnd(const JudgedFrames::Stream* judged) const;

  // The windows that bound what the peer may send on a stream.
  struct ReceiveWindows {
    QuicStreamOffset highest = 0;
    QuicStreamOffset window = 0;
    bool uses_connection = true;
    QuicStreamOffset connection_highest = 0;
    QuicStreamOffset connection_window = 0;
  };
  // By how much data up to `end` raises the stream's highest received offset, and whether that
  // stays within the stream's and the connection's windows. The one rule of both the handler and
  // the judgement.
  static bool FitsWindows(const ReceiveWindows& windows, QuicStreamOffset end,
                          QuicByteCount* growth);
  // By how much a frame up to `end` that a closed read side ignores raises the stream's highest
  // received offset, which it gives back to the connection: the one rule of both the handler and
  // the judgement.
  static QuicByteCount IgnoredGrowth(const ReceiveWindows& windows, QuicStreamOffset end);
  // Whether a window update to `new_window` lets a writer that the window held back go on, which
  // may write the stream's end and close it.
  bool WakesWriter(QuicStreamOffset new_window) const;
  // Whether a write that the stream is offered may send its end: the one end that OnCanWrite sends
  // is the FIN that the stream has buffered, so a writer with none writes on and ends nothing.
  bool MayWriteItsEnd() const { return fin_buffered_ && !write_side_closed_; }

  // Whether OnStreamFrame or OnStreamReset would take it without a close or a reset of their own,
  // once the packet's earlier frames had been taken. Notes in `earlier` what it would leave
  // behind, or why it is refused. Only looks.
  bool WouldAccept(const StreamArrival& arrival, JudgedFrames* earlier) const;
  // The same for a stream of `session` that the packet opens, whose receive window is `window`.
  static bool WouldANewStreamAccept(const QuicSession& session, QuicStreamId id,
                                    QuicStreamOffset window, const StreamArrival& arrival,
                                    JudgedFrames* earlier);

  void SetCarryDatagram(bool carry_datagram) { carry_datagram_ = carry_datagram; }
  bool IsCarryDatagram() const { return carry_datagram_; }

  // What the process was charged as the peer opened the stream, for all that it may leave held;
  // the charge is given back once the last holder lets it go. Whoever keeps what the stream leaves
  // takes it.
  void set_open_charge(std::shared_ptr<const void> charge) { open_charge_ = std::move(charge); }
  std::shared_ptr<const void> TakeOpenCharge() { return std::move(open_charge_); }

  QuicStreamId id() const { return id_; }
  QuicSession* session() const { return session_; }
  int Layer() const { return layer_; }
  QuicVersion version() const;
  QuicFlowController* flow_controller() { return &flow_controller_; }
  QuicStreamSequencer* sequencer() { return &sequencer_; }
  const QuicStreamSequencer* sequencer() const { return &sequencer_; }

  bool read_side_closed() const { return read_side_closed_; }
  bool write_side_closed() const { return write_side_closed_; }
  void set_rst_sent(bool rst_sent) { rst_sent_ = rst_sent; }
  QuicRstStreamErrorCode stream_error() const { return stream_error_; }
  QuicErrorCode connection_error() const { return connection_error_; }
  // Duplicates included.
  uint64_t stream_bytes_read() const { return stream_bytes_read_; }
  uint64_t stream_bytes_written() const { return stream_bytes_written_; }
  uint32_t num_frames_received() const { return sequencer_.num_frames_received(); }
  uint32_t num_early_frames_received() const { return sequencer_.num_early_frames_received(); }
  uint32_t num_duplicate_frames_received() const {
    return sequencer_.num_duplicate_frames_received();
  }

 protected:
  // The start of every log line of a stream: `VLOG(1) << LogPrefix(__func__) << ...`. Also usable
  // in a destructor.
  std::string LogPrefix(const char* operation) const;

 private:
  struct ReceiveView;
  static bool Judge(const ReceiveView& view, const StreamArrival& arrival, JudgedFrames* earlier);
  // Whether a frame that `room` refuses resets its stream (`id`) for the process's total, for the
  // handler and the judgement alike: an application stream's only.
  static bool ResetPastTheProcessTotal(HeldFrameRoom room, QuicStreamId id);
  // Whether a frame at `offset` is read before its handler returns, for the handler and the
  // judgement alike: it lands where the reader has read to (`consumed`), on a stream whose reader
  // reads each frame as it arrives.
  static bool ReadAtOnce(const QuicSession& session, QuicStreamId id, QuicStreamOffset offset,
                         QuicStreamOffset consumed);
  // Notes the end as NoteEnd does, and charges a stream that it finishes on the wire as the handler
  // does; false when that would pass the bound.
  static bool JudgeEnd(const ReceiveView& view, JudgedFrames::Stream* judged,
                       JudgedFrames* earlier);
  // Notes whether the packet has made the stream readable up to its end, and in `earlier` that
  // the reader may then close the stream; true when it is readable to its end.
  static bool NoteEnd(JudgedFrames::Stream* judged, JudgedFrames* earlier);

  struct PendingData;

  // Records what the peer claims to have sent. False when that closed the connection.
  bool AcceptReceivedOffset(QuicStreamOffset offset);
  // Credits the session with the bytes of a frame that a closed read side drops.
  void GiveBackIgnoredBytes(QuicStreamOffset end);
  ReceiveWindows ReceiveWindowsNow() const;
  // Never credits more in total than the stream has counted against the connection's window.
  void CreditConnection(QuicByteCount bytes);
  void OnFinSent();
  bool ReadableToItsEnd() const;
  // Its end sent or kept to be sent while its reader keeps it, and not yet charged for finishing:
  // the peer's end, once readable in full, makes the finish certain. The handler and the judgement
  // both ask it.
  bool FinishIsUncharged() const;
  // Charges the stream for finishing on the wire, as its finish becomes certain.
  void ChargeACertainFinish(bool by_the_peer);
  // Tells the session once, when both ends are finished on the wire.
  void MaybeNoteFinishedOnTheWire();
  void MarkWriteBlocked();
  void CloseIfBothSidesClosed();

  std::list<PendingData> queued_data_;
  QuicStreamSequencer sequencer_;
  const QuicStreamId id_;
  const int layer_;
  QuicSession* const session_;
  uint64_t stream_bytes_read_ = 0;
  uint64_t stream_bytes_written_ = 0;
  QuicRstStreamErrorCode stream_error_ = QUIC_STREAM_NO_ERROR;
  QuicErrorCode connection_error_ = QUIC_NO_ERROR;
  QuicFlowController flow_controller_;
  QuicFlowController* const connection_flow_controller_;
  QuicByteCount connection_bytes_credited_ = 0;
  std::shared_ptr<const void> open_charge_;
  bool read_side_closed_ = false;
  bool write_side_closed_ = false;
  bool fin_buffered_ = false;
  bool fin_sent_ = false;
  bool fin_received_ = false;
  bool rst_sent_ = false;
  bool rst_received_ = false;
  bool always_fec_protect_ = false;
  bool uses_connection_window_ = true;
  bool carry_datagram_ = false;
  bool finished_on_the_wire_ = false;
  SocketWait socket_wait_ = SocketWait::kNone;
  // What it was charged once it finished on the wire.
  QuicByteCount finished_charge_ = 0;
};

}  // namespace net
