#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"

namespace {

std::atomic<int64_t (*)()> g_close_wait_clock = nullptr;

}  // namespace

int64_t getCurSystemTime() {
  if (int64_t(*const now)() = g_close_wait_clock) return now();
  using std::chrono::system_clock;
  return system_clock::now().time_since_epoch() / std::chrono::milliseconds(1);
}

namespace net {
namespace {

constexpr uint64_t kMaxCloseWaitMs = 10'000;

using HeaderBytes = std::array<char, UDP_PACKET_HEADSIZE>;

struct DatagramHeader {
  int16_t length = 0;
  uint16_t check_word = 0;
};

DatagramHeader ParseHeader(const HeaderBytes& bytes) {
  base::LittleEndianReader reader(base::AsBytes(bytes.data(), bytes.size()));
  DatagramHeader header;
  CHECK(reader.Read(header.length) && reader.Read(header.check_word));
  return header;
}

// A peer may grant a window of any size.
int SaturateToInt(uint64_t value) {
  return static_cast<int>(std::min<uint64_t>(value, std::numeric_limits<int>::max()));
}

}  // namespace

TeskQuicDataStream::TeskQuicDataStream(QuicStreamId id, TeskQuicSession* session)
    : ReliableQuicStream(id, session), session_(session) {
  PublishSendWindow();
}

TeskQuicDataStream::~TeskQuicDataStream() { VLOG(1) << LogPrefix("~TeskQuicDataStream"); }

void TeskQuicDataStream::setProtocolType(uint32_t type) {
  VLOG(1) << LogPrefix(__func__) << "protocol_type_=" << type;
  const bool datagrams = type == kDatagramProtocol;
  if (std::exchange(carries_datagrams_, datagrams) != datagrams) PublishAvailableData();
  // Datagram packets would bypass congestion control, so no data stream sends them.
  SetCarryDatagram(false);
}

QuicPriority TeskQuicDataStream::EffectivePriority() const {
  constexpr QuicStreamId kFavouredStreamId = 5;
  constexpr QuicPriority kFavouredPriority = 3;
  constexpr QuicPriority kOrdinaryPriority = 4;
  return id() == kFavouredStreamId ? kFavouredPriority : std::min(id(), kOrdinaryPriority);
}

QuicConnectionId TeskQuicDataStream::connection_id() const { return session_->connection_id(); }

IPEndPoint TeskQuicDataStream::GetSelfAddr() const {
  return session_->connection()->self_address();
}

IPEndPoint TeskQuicDataStream::GetPeerAddr() const {
  return session_->connection()->peer_address();
}

// Arrival.

int TeskQuicDataStream::ReadableBytes() const {
  return SaturateToInt(held_bytes() + sequencer()->NumBytesCanRead());
}

void TeskQuicDataStream::OnDataAvailable() {
  // A listener that reads from its callback would otherwise nest once for each waiting datagram.
  if (notifying_) {
    report_again_ = true;
    return;
  }
  do {
    ReportArrival();
  } while (std::exchange(report_again_, false));
}

void TeskQuicDataStream::ReportArrival() {
  // Nobody reads them, and kept they would hold the connection's window that its other streams
  // need, for as long as a close waits for our own bytes.
  if (reader_gone_) {
    const int dropped = DropUnreadInput();
    VLOG(1) << LogPrefix("OnDataAvailable") << "reader gone, so discard data=" << dropped;
    return;
  }
  if (carries_datagrams()) {
    if (GetUdpAvailableCount(ReadableBytes()) > 0) NotifyDataListener(ReadableBytes());
    return;
  }
  PublishAvailableData();
  NotifyDataListener(ReadableBytes());
  // A peer's stream learns its type from the listener, and its window may be used up already.
  if (carries_datagrams()) PrepareNextDatagram();
}

void TeskQuicDataStream::NotifyDataListener(int available) {
  if (!data_listener_ || notifying_) return;
  notifying_ = true;
  data_listener_->dataArrivedCb(static_cast<int>(id()), available);
  notifying_ = false;
}

// Reading.

int TeskQuicDataStream::GetAvailableDataCount() {
  return carries_datagrams() ? GetUdpAvailableCount(ReadableBytes()) : ReadableBytes();
}

int TeskQuicDataStream::readData(const iovec* iov, int count) {
  int length = 0;
  if (carries_datagrams()) {
    length = ReadUdpData(iov, count);
    VLOG(1) << LogPrefix(__func__) << " read udp len=" << length;
  } else {
    length = sequencer()->Readv(iov, count);
    PublishAvailableData();
    VLOG(1) << LogPrefix(__func__) << " read tcp len=" << length;
  }
  CloseLaterIfDelivered();
  return length;
}

int TeskQuicDataStream::peekData(const iovec* iov, int count) {
  if (!carries_datagrams()) return sequencer()->Copyv(iov, count);
  const int payload_length = PrepareNextDatagram();
  return payload_length > 0 && count > 0 ? CopyPayload(payload_length, iov[0]) : 0;
}

void TeskQuicDataStream::MarkDataConsumed(size_t num_bytes) {
  sequencer()->MarkConsumed(num_bytes);
  PublishAvailableData();
}

void TeskQuicDataStream::PublishAvailableData() {
  // The datagram operations publish their own figure.
  available_.store(carries_datagrams() ? 0 : ReadableBytes(), std::memory_order_relaxed);
}

// Datagrams.

int TeskQuicDataStream::GetUdpAvailableCount(int readable) {
  CHECK(carries_datagrams());
  if (readable >= UDP_PACKET_HEADSIZE) {
    VLOG(1) << LogPrefix(__func__) << "availableCount: " << readable;
    return PrepareNextDatagram();
  }
  VLOG(1) << LogPrefix(__func__) << "no data to read, num_bytes_buffered"
          << sequencer()->num_bytes_buffered() << ", availableCount=" << readable;
  NotifyDataListener(0);
  return 0;
}

int TeskQuicDataStream::ReadUdpData(const iovec* iov, int count) {
  const int payload_length = PrepareNextDatagram();
  if (payload_length == 0 || count < 1) {
    VLOG(1) << LogPrefix(__func__)
            << "no data to read, num_bytes_buffered=" << sequencer()->num_bytes_buffered()
            << "bytes_can_read=" << ReadableBytes();
    return 0;
  }
  const int copied = CopyPayload(payload_length, iov[0]);
  LOG_IF(WARNING, copied < payload_length && WITHIN_LOG_RATE())
      << LogPrefix(__func__) << "user buffer is too small, packet_len = " << payload_length
      << ", iov[0].iov_len=" << iov[0].iov_len << ", availableCount=" << ReadableBytes();
  DropDatagram(payload_length);
  VLOG(1) << LogPrefix(__func__) << "read_count=" << UDP_PACKET_HEADSIZE + payload_length;
  OnDataAvailable();
  return copied;
}

int TeskQuicDataStream::GetUdpPacketLength() {
  if (framing_lost_ || ReadableBytes() < UDP_PACKET_HEADSIZE) return 0;
  HeaderBytes bytes{};
  const iovec buffer{bytes.data(), bytes.size()};
  const size_t copied = held_bytes() == 0 ? sequencer()->Copyv(&buffer, 1)
                                          : reassembly_->copy(bytes.data(), bytes.size());
  const DatagramHeader header = ParseHeader(bytes);
  VLOG(3) << LogPrefix(__func__) << "packet_len=" << header.length
          << ", validation=" << header.check_word;
  if (header.check_word == kDatagramCheckWord && header.length >= UDP_PACKET_HEADSIZE) {
    return header.length;
  }
  LOG_IF(ERROR, WITHIN_LOG_RATE())
      << LogPrefix(__func__) << ", packet_len = " << header.length
      << ",  validation=" << header.check_word << ", bytes_to_copy=" << copied
      << ", header_memory=" << base::HexEncode(bytes.data(), bytes.size());
  OnFramingError();
  return 0;
}

void TeskQuicDataStream::OnFramingError() {
  framing_lost_ = true;
  // What follows can never be read, and would use up the connection's window.
  session_->PostTryCloseStream(id());
}

int TeskQuicDataStream::PrepareNextDatagram() {
  if (consuming_) return 0;
  int length = GetUdpPacketLength();
  for (; length == UDP_PACKET_HEADSIZE; length = GetUdpPacketLength()) DropDatagram(0);

  const int readable = ReadableBytes();
  const bool complete = length > 0 && readable >= length;
  VLOG_IF(1, readable < length) << LogPrefix(__func__)
                                << "UDP packet not ready availableCount=" << readable
                                << ", udp_len =" << length;
  if (readable < length || held_bytes() != 0) Reassemble(length);
  const int payload_length = complete ? length - UDP_PACKET_HEADSIZE : 0;
  available_.store(payload_length, std::memory_order_relaxed);
  return payload_length;
}

void TeskQuicDataStream::Reassemble(size_t frame_length) {
  if (!reassembly_) reassembly_ = std::make_unique<std::string>();
  const size_t held = reassembly_->size();
  const size_t count = std::min<size_t>(frame_length - held, sequencer()->NumBytesCanRead());
  reassembly_->resize(held + count);
  const iovec room{reassembly_->data() + held, count};
  sequencer()->Copyv(&room, 1);
  ConsumeFramedBytes(count);
}

int TeskQuicDataStream::CopyPayload(int payload_length, const iovec& buffer) const {
  const size_t count = std::min<size_t>(payload_length, buffer.iov_len);
  if (held_bytes() == 0) {
    HeaderBytes header;
    const iovec pieces[] = {{header.data(), header.size()}, {buffer.iov_base, count}};
    sequencer()->Copyv(pieces, std::size(pieces));
  } else {
    reassembly_->copy(static_cast<char*>(buffer.iov_base), count, UDP_PACKET_HEADSIZE);
  }
  return static_cast<int>(count);
}

void TeskQuicDataStream::DropDatagram(int payload_length) {
  available_.store(0, std::memory_order_relaxed);
  if (held_bytes() == 0) {
    ConsumeFramedBytes(UDP_PACKET_HEADSIZE + payload_length);
  } else {
    reassembly_->clear();
  }
}

void TeskQuicDataStream::ConsumeFramedBytes(size_t num_bytes) {
  // A window update that fails closes the stream, and its last reader would start in mid-datagram.
  consuming_ = true;
  sequencer()->MarkConsumed(num_bytes);
  consuming_ = false;
}

// Writing.

int TeskQuicDataStream::sendData(const iovec* iov, int count) {
  const size_t taken = WritevData(iov, count, /*fin=*/false, nullptr).bytes_consumed;
  VLOG(1) << LogPrefix(__func__) << "sent len=" << taken;
  PublishSendWindow();
  CloseLaterIfDelivered();
  return static_cast<int>(taken);
}

int TeskQuicDataStream::TrySendOrBufferData(const char* buffer, int length) {
  WriteOrBufferData({buffer, static_cast<size_t>(length)}, /*fin=*/false, nullptr);
  PublishSendWindow();
  return length;
}

void TeskQuicDataStream::OnCanWrite() {
  ReliableQuicStream::OnCanWrite();
  PublishSendWindow();
  if (!can_write_listener_) return;
  VLOG(1) << LogPrefix(__func__) << "OnCanWrite";
  can_write_listener_->dataSendCanWriteCb(id());
}

void TeskQuicDataStream::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  ReliableQuicStream::OnWindowUpdateFrame(frame);
  PublishSendWindow();
}

int TeskQuicDataStream::GetCanWriteBufferSize() const {
  return SaturateToInt(ReliableQuicStream::GetCanWriteBufferSize());
}

// The connection's window is published apart, because every stream's writes change it.
void TeskQuicDataStream::PublishSendWindow() {
  send_window_.store(flow_controller()->SendWindowSize(), std::memory_order_relaxed);
  session_->PublishSendWindow();
}

int TeskQuicDataStream::PublishedCanWriteBufferSize() const {
  return SaturateToInt(
      std::min(send_window_.load(std::memory_order_relaxed), session_->published_send_window()));
}

// Closing.

bool TeskQuicDataStream::GetRetranDataFlgFromStream() {
  if (HasBufferedData()) {
    VLOG(1) << LogPrefix(__func__) << "has peeding data to send";
    return true;
  }
  const int outstanding = session_->GetRetranNumFromStream(id());
  if (outstanding < 1) {
    VLOG(1) << LogPrefix(__func__) << "stream has no data to send";
    return false;
  }
  VLOG(1) << LogPrefix(__func__) << "stream has quic data to send = " << outstanding;
  return true;
}

int TeskQuicDataStream::DropUnreadInput() {
  const int dropped = ReadableBytes();
  if (reassembly_) reassembly_->clear();
  ConsumeFramedBytes(sequencer()->NumBytesCanRead());
  PublishAvailableData();
  return dropped;
}

int TeskQuicDataStream::StopReading() {
  reader_gone_ = true;
  const int dropped = DropUnreadInput();
  VLOG(1) << LogPrefix(__func__) << "dropped=" << dropped;
  return dropped;
}

void TeskQuicDataStream::GiveUp() {
  if (session_->IsClosedStream(id())) return;
  VLOG(1) << LogPrefix(__func__) << "reset";
  StopReading();
  Reset(QUIC_STREAM_CANCELLED);
}

void TeskQuicDataStream::CloseStream() {
  const int drained = StopReading();
  if (session_->IsClosedStream(id()) || !GetRetranDataFlgFromStream()) {
    VLOG(1) << LogPrefix(__func__) << "read buf count=" << drained;
    return session_->CloseStream(id());
  }
  wait_close_stream_ = kWaitingToClose;
  wait_close_time_ = getCurSystemTime();
  VLOG(1) << LogPrefix(__func__) << "read buf count=" << drained
          << ",b_wait_close_stream_ =" << wait_close_stream_
          << ", wait time = " << wait_close_time_;
  session_->OnTryCloseStream(id());
}

void TeskQuicDataStream::CloseLaterIfDelivered() {
  if (wait_close_stream_ != kWaitingToClose) return;
  VLOG(1) << LogPrefix(__func__) << "wait_close_stream_ id= " << id();
  if (GetRetranDataFlgFromStream()) return;
  VLOG(1) << LogPrefix(__func__) << "retranStreamData = 0";
  session_->PostTryCloseStream(id());
}

bool TeskQuicDataStream::TryToCloseStream() {
  if (wait_close_stream_ != kWaitingToClose) return false;
  const int64_t elapsed = getCurSystemTime() - wait_close_time_;
  VLOG(1) << LogPrefix(__func__)
          << "TryToCloseStream  wait_close_stream status ,streamid =  " << id()
          << ", timespace = " << elapsed;
  // Unsigned, so that a clock set back ends the wait instead of prolonging it.
  const bool outstanding = GetRetranDataFlgFromStream();
  if (outstanding && static_cast<uint64_t>(elapsed) <= kMaxCloseWaitMs) return false;
  if (outstanding) {
    // A plain end would tell the peer that it has the whole stream.
    VLOG(1) << LogPrefix(__func__) << "data still outstanding, reset";
    wait_close_stream_ = kCloseRequested;
    Reset(QUIC_STREAM_CANCELLED);
    session_->DeleteClosedStream(id());
    return true;
  }
  VLOG(1) << LogPrefix(__func__) << "retranStreamData = 0";
  TryCloseStream();
  return true;
}

void TeskQuicDataStream::SetCloseWaitClockForTesting(int64_t (*now)()) { g_close_wait_clock = now; }

void TeskQuicDataStream::TryCloseStream() {
  VLOG(1) << LogPrefix(__func__) << "###TryCloseStream = " << id();
  wait_close_stream_ = kCloseRequested;
  session_->CloseStream(id());
  session_->DeleteClosedStream(id());
}

void TeskQuicDataStream::OnClose() {
  VLOG(1) << LogPrefix(__func__) << "OnClose";
  ReliableQuicStream::OnClose();
  session_->OnCloseStream(id());
  // The listeners may go now, while one of our own methods is still running.
  data_listener_ = nullptr;
  can_write_listener_ = nullptr;
}

}  // namespace net
