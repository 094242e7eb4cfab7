#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/session/stream_listeners.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/session/reliable_quic_stream.h"

// Milliseconds since the Unix epoch.
int64_t getCurSystemTime();

namespace net {

class TeskQuicSession;

// What a data stream carries; the numbers are those of TCP and UDP.
inline constexpr uint32_t kByteStreamProtocol = 6;
inline constexpr uint32_t kDatagramProtocol = 17;

// A datagram's header starts with two little-endian 16-bit fields: the signed length, header
// included, and this check word.
inline constexpr int UDP_PACKET_HEADSIZE = 8;
inline constexpr uint16_t kDatagramCheckWord = 0xABCD;

// A stream of bytes or of framed datagrams, which a listener pulls. Owned by its session and used
// on the connection's thread, except for the two Published figures.
//
// Any read or write may close the stream and call a listener, so hold no lock across one. The
// object itself stays valid until the current task ends.
class TeskQuicDataStream : public ReliableQuicStream {
 public:
  TeskQuicDataStream(QuicStreamId id, TeskQuicSession* session);
  ~TeskQuicDataStream() override;

  // Null unregisters. Both listeners are forgotten once the close has been reported.
  void registerTeskQuicDataNotify(TeskQuicDataNotify* listener) { data_listener_ = listener; }
  void registerTeskStreamDataCanWriteNotify(StreamDataCanWriteIf* listener) {
    can_write_listener_ = listener;
  }
  void setProtocolType(uint32_t type);
  // The stream's socket, which may go before the stream does.
  void setDelegateData(std::weak_ptr<void> delegate) { delegate_data_ = std::move(delegate); }
  std::shared_ptr<void> getDelegateData() const { return delegate_data_.lock(); }

  // Reading. These return the bytes copied. A datagram stream gives one whole datagram, cut to the
  // first entry of `iov`, and skips empty ones. After a read it tells the listener of the next
  // datagram: at once, or as soon as the listener returns if the read came from its callback.
  // A bad header delivers nothing more, and the stream closes from a posted task.
  int readData(const iovec* iov, int count);
  int peekData(const iovec* iov, int count);
  int ReadUdpData(const iovec* iov, int count);
  // The readable bytes, or the payload size of the next complete datagram.
  int GetAvailableDataCount();
  int GetUdpAvailableCount(int readable);
  // The next header's length field; 0 while there is no valid header.
  int GetUdpPacketLength();
  void MarkDataConsumed(size_t num_bytes);

  // Returns the bytes taken; the caller offers the rest again after dataSendCanWriteCb.
  int sendData(const iovec* iov, int count);
  // Keeps what cannot leave now, and returns `length`.
  int TrySendOrBufferData(const char* buffer, int length);
  int GetCanWriteBufferSize() const;

  // The two figures as the stream's thread last saw them. Any thread may read them while it keeps
  // the stream from being freed; they call nobody.
  int PublishedAvailableDataCount() const { return available_.load(std::memory_order_relaxed); }
  int PublishedCanWriteBufferSize() const;

  // Stops reading for good, and closes now or starts to wait for the sent data to be delivered.
  void CloseStream();
  // For a stream whose reader has gone for good, closing or still waiting for its sent data to
  // leave: what is unread and whatever arrives from now on is dropped, and the windows move on.
  // The bytes it dropped now.
  int StopReading();
  // For a stream whose writer has given up on the peer: resets it, unsent bytes and all, unless it
  // has closed already.
  void GiveUp();
  // Closes a waiting stream whose data is delivered, or resets one that has waited 10 seconds with
  // data still unsent or unacknowledged; true if so.
  bool TryToCloseStream();
  // In place of the wall clock by which a closing stream waits, in milliseconds; null for the
  // wall clock.
  static void SetCloseWaitClockForTesting(int64_t (*now)());
  // Closes whatever is outstanding, and has the session free the stream.
  void TryCloseStream();
  // True while data is unsent or unacknowledged.
  bool GetRetranDataFlgFromStream();

  QuicConnectionId connection_id() const;
  TeskQuicSession* GetSession() const { return session_; }
  IPEndPoint GetSelfAddr() const;
  IPEndPoint GetPeerAddr() const;
  int getUdpPacketSize() const { return 0; }
  base::WeakPtr<TeskQuicDataStream> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // ReliableQuicStream:
  void OnDataAvailable() override;
  void OnCanWrite() override;
  void OnClose() override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  QuicPriority EffectivePriority() const override;
  size_t ObjectSize() const override { return sizeof(*this); }

 private:
  enum WaitCloseState : uint8_t { kOpen = 0, kWaitingToClose = 1, kCloseRequested = 2 };

  bool carries_datagrams() const { return carries_datagrams_; }
  // The bytes of a datagram that came in pieces which are held in `reassembly_`.
  size_t held_bytes() const { return reassembly_ ? reassembly_->size() : 0; }
  int ReadableBytes() const;
  void ReportArrival();
  void NotifyDataListener(int available);

  // Returns the payload size of the next datagram once it is complete, else 0.
  int PrepareNextDatagram();
  void Reassemble(size_t frame_length);
  int CopyPayload(int payload_length, const iovec& buffer) const;
  void DropDatagram(int payload_length);
  void ConsumeFramedBytes(size_t num_bytes);
  void OnFramingError();

  void PublishAvailableData();
  void PublishSendWindow();
  // The bytes it dropped.
  int DropUnreadInput();
  void CloseLaterIfDelivered();

  // The small members come first, where they fill the room behind the base class's last ones.
  bool framing_lost_ = false;
  bool consuming_ = false;
  bool notifying_ = false;
  bool report_again_ = false;
  bool reader_gone_ = false;
  WaitCloseState wait_close_stream_ = kOpen;
  // Of the two protocols a stream carries, a flag, so that the small members fill the room behind
  // those of the stream it extends.
  bool carries_datagrams_ = false;
  std::atomic<int> available_{0};
  TeskQuicSession* const session_;
  TeskQuicDataNotify* data_listener_ = nullptr;
  StreamDataCanWriteIf* can_write_listener_ = nullptr;
  std::weak_ptr<void> delegate_data_;
  int64_t wait_close_time_ = 0;
  // The next datagram with its header, when it came in pieces. Left in the sequencer, a large one
  // would keep the window shut that its own end needs. Made at the first such datagram and kept
  // from then on, so that a stream that never sees one holds only the pointer.
  std::unique_ptr<std::string> reassembly_;
  std::atomic<QuicByteCount> send_window_{0};
  base::WeakPtrFactory<TeskQuicDataStream> weak_factory_{this};
};

}  // namespace net
