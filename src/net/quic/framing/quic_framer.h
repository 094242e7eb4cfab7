#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/quic/framing/quic_framer_visitor_interface.h"
#include "net/quic/quic_protocol.h"

namespace net {

class QuicDataReader;
class QuicDataWriter;
class QuicDecrypter;
class QuicEncrypter;
class QuicReceivedEntropyHashCalculatorInterface;

// Judges the frames of a packet that is parsed once without effect before it is applied. The
// connection supplies it; it only reads.
class QuicFrameCheckerInterface {
 public:
  virtual ~QuicFrameCheckerInterface() = default;
  virtual bool CheckAckFrame(QuicPacketNumber packet_number, const QuicAckFrame& frame) = 0;
  virtual bool CheckStopWaitingFrame(QuicPacketNumber packet_number,
                                     const QuicStopWaitingFrame& frame) = 0;
  // Before the frames of each payload that is judged, and after them: whether the payload, its
  // frames taken, would be taken as a whole.
  virtual void BeginPayload() = 0;
  virtual bool EndPayload() = 0;
  virtual bool CheckStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual bool CheckRstStreamFrame(const QuicRstStreamFrame& frame) = 0;
  virtual bool CheckGoAwayFrame(const QuicGoAwayFrame& frame) = 0;
  virtual bool CheckBlockedFrame(const QuicBlockedFrame& frame) = 0;
  // A window update for a stream that it would open counts among the peer's streams.
  virtual bool CheckWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  // Whether the redundancy in packet `packet_number` for `group` would be kept and could revive a
  // packet, now or once its group is complete.
  virtual bool CheckFecPacket(QuicPacketNumber packet_number, QuicFecGroupNumber group) = 0;
};

inline constexpr size_t kQuicStreamPayloadLengthSize = 2;
inline constexpr size_t kMaxNackRanges = 255;
inline constexpr size_t kMaxRevivedPackets = 255;

// Parses, opens, builds and protects packets. Owned by a connection or a dispatcher and used only
// on its thread. No received bytes can reach a fatal check.
class QuicFramer {
 public:
  // Starts with the first of `supported_versions` and the null protection. Ack timestamps count
  // from `creation_time`.
  QuicFramer(const QuicVersionVector& supported_versions, QuicTime creation_time,
             Perspective perspective);
  QuicFramer(const QuicFramer&) = delete;
  QuicFramer& operator=(const QuicFramer&) = delete;
  virtual ~QuicFramer();

  // Neither is owned. The visitor must be set before the first packet.
  void set_visitor(QuicFramerVisitorInterface* visitor) { visitor_ = visitor; }
  void set_received_entropy_calculator(QuicReceivedEntropyHashCalculatorInterface* calculator) {
    entropy_calculator_ = calculator;
  }
  // Not owned. Without one, every packet that opens is applied as it is parsed.
  void set_frame_checker(QuicFrameCheckerInterface* checker) { frame_checker_ = checker; }

  QuicVersion version() const { return version_; }
  void set_version(QuicVersion version);
  const QuicVersionVector& supported_versions() const { return supported_versions_; }
  bool IsSupportedVersion(QuicVersion version) const;
  Perspective perspective() const { return perspective_; }

  // The last failure; an error does not disable the framer.
  QuicErrorCode error() const { return error_; }
  const std::string& detailed_error() const { return detailed_error_; }

  // Protection. SetDecrypter also drops the alternative decrypter.
  void SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  // Tried when the decrypter fails. If it opens the packet the two swap places, or, with
  // `latch_once_used`, it replaces the decrypter for good.
  void SetAlternativeDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter,
                               bool latch_once_used);
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  QuicDecrypter* decrypter() const { return decrypter_.get(); }
  QuicDecrypter* alternative_decrypter() const { return alternative_decrypter_.get(); }
  // Whether the encrypter of `level` needs whole packet numbers to protect against copies.
  bool EncrypterLeavesOutPacketNumber(EncryptionLevel level) const;
  // The most plaintext that every installed encrypter fits into `ciphertext_size`.
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const;

  // Receiving. False after an error, and when the visitor refuses at OnUnauthenticatedHeader.
  bool ProcessPacket(const QuicEncryptedPacket& packet);
  // Fills in the header's entropy hash.
  bool ProcessRevivedPacket(QuicPacketHeader* header, std::string_view payload);

  // Sending. Packets are returned by value, and nothing on failure.
  // Writes into `buffer`, which the result borrows; padding fills it to `buffer_length`.
  std::optional<QuicPacket> BuildDataPacket(const QuicPacketHeader& header,
                                            std::span<const QuicFrame> frames, char* buffer,
                                            size_t buffer_length,
                                            std::optional<QuicPacketView>* packet_view);
  std::optional<QuicPacket> BuildFecPacket(const QuicPacketHeader& header, const QuicFecData& fec);
  // Writes into `buffer`, which the result borrows and which must not overlap `packet`.
  std::optional<QuicEncryptedPacket> EncryptPayload(EncryptionLevel level,
                                                    QuicPacketNumber packet_number,
                                                    const QuicPacket& packet, char* buffer,
                                                    size_t buffer_length);
  static std::optional<QuicEncryptedPacket> BuildPublicResetPacket(
      const QuicPublicResetPacket& packet);
  static QuicEncryptedPacket BuildVersionNegotiationPacket(const QuicPacketPublicHeader& header,
                                                           const QuicVersionVector& versions);

  static QuicPacketEntropyHash GetPacketEntropyHash(const QuicPacketHeader& header) {
    return static_cast<QuicPacketEntropyHash>(header.entropy_flag << (header.packet_number % 8));
  }

  // Sizes in bytes. Those of frames include the type byte.
  static QuicPacketNumberLength GetMinSequenceNumberLength(QuicPacketNumber packet_number);
  static size_t GetVersionNegotiationPacketSize(size_t number_of_versions);
  static size_t GetStreamIdSize(QuicStreamId stream_id);
  static size_t GetStreamOffsetSize(QuicStreamOffset offset);
  static size_t GetMinStreamFrameSize(QuicStreamId stream_id, QuicStreamOffset offset,
                                      bool last_frame_in_packet, InFecGroup is_in_fec_group);
  static size_t GetMinAckFrameSize(QuicPacketNumberLength largest_observed_length);
  static size_t GetAckFrameSize(const QuicAckFrame& ack,
                                QuicPacketNumberLength packet_number_length);
  static size_t GetStopWaitingFrameSize(QuicPacketNumberLength packet_number_length);
  static size_t GetMinRstStreamFrameSize();  // Q024, without the details.
  static size_t GetRstStreamFrameSize();     // Q025.
  static size_t GetMinConnectionCloseFrameSize();
  static size_t GetMinGoAwayFrameSize();
  static size_t GetWindowUpdateFrameSize();
  static size_t GetBlockedFrameSize();
  // Not for padding.
  size_t ComputeFrameLength(const QuicFrame& frame, bool last_frame_in_packet,
                            InFecGroup is_in_fec_group,
                            QuicPacketNumberLength packet_number_length) const;
  // What the frame takes of `free_bytes`, or 0 if it does not fit. Padding takes them all, and so
  // does an ack that is the first frame and has to be cut to fit.
  size_t GetSerializedFrameLength(const QuicFrame& frame, size_t free_bytes, bool first_frame,
                                  bool last_frame, InFecGroup is_in_fec_group,
                                  QuicPacketNumberLength packet_number_length);

 private:
  // Record a failure and return false. Only RaiseError tells the visitor.
  bool Fail(const char* detail);
  bool RaiseError(QuicErrorCode error);
  bool RaiseError(QuicErrorCode error, const char* detail);

  // Reading packets.
  bool ProcessPublicHeader(QuicDataReader* reader, QuicPacketPublicHeader* header);
  bool ProcessConnectionId(QuicDataReader* reader, QuicPacketPublicHeader* header);
  bool ProcessVersionNegotiationPacket(QuicDataReader* reader, QuicPacketPublicHeader* header);
  bool ProcessPublicResetPacket(QuicDataReader* reader, const QuicPacketPublicHeader& header);
  bool ProcessDataPacket(QuicDataReader* reader, QuicPacketHeader* header,
                         const QuicEncryptedPacket& packet, std::span<char> buffer);
  bool ProcessUnauthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header);
  bool ProcessAuthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header);
  bool ProcessPayload(std::string_view payload, const QuicPacketHeader& header);
  QuicPacketNumber CalculatePacketNumberFromWire(QuicPacketNumberLength length,
                                                 QuicPacketNumber wire_value) const;
  struct OpenedPayload {
    std::string_view plaintext;
    bool by_alternative = false;
    // The tag did not cover the packet number, so the number may have been misread.
    bool number_unauthenticated = false;
  };
  std::optional<OpenedPayload> DecryptPayload(QuicDataReader* reader,
                                              const QuicPacketHeader& header,
                                              const QuicEncryptedPacket& packet,
                                              std::span<char> buffer);
  void AcceptDecryption(bool by_alternative);
  void PromoteAlternativeDecrypter();
  // Parses the private header and the frames once, telling only the frame checker.
  bool PayloadIsSound(std::string_view payload, const QuicPacketHeader& header,
                      bool header_included);

  // Reading frames.
  enum class FrameResult { kContinue, kStop, kError };
  bool ProcessFrameData(QuicDataReader* reader, const QuicPacketHeader& header);
  FrameResult ProcessFrame(QuicDataReader* reader, const QuicPacketHeader& header, uint8_t type);
  template <typename Frame, typename Parser>
  FrameResult ParseAndDeliver(Parser parse, QuicErrorCode error,
                              bool (QuicFramerVisitorInterface::*deliver)(const Frame&));
  bool ProcessStreamFrame(QuicDataReader* reader, uint8_t type, QuicStreamFrame* frame);
  bool ProcessAckFrame(QuicDataReader* reader, uint8_t type, QuicAckFrame* frame);
  bool ProcessTimestampsInAckFrame(QuicDataReader* reader, QuicAckFrame* frame);
  bool ProcessMissingPackets(QuicDataReader* reader, size_t delta_length, QuicAckFrame* frame);
  bool ProcessRevivedPackets(QuicDataReader* reader, size_t number_length, QuicAckFrame* frame);
  QuicTime::Delta CalculateTimestampFromWire(uint32_t microseconds) const;
  bool ProcessStopWaitingFrame(QuicDataReader* reader, const QuicPacketHeader& header,
                               QuicStopWaitingFrame* frame);
  bool ProcessRstStreamFrame(QuicDataReader* reader, QuicRstStreamFrame* frame);
  bool ProcessConnectionCloseFrame(QuicDataReader* reader, QuicConnectionCloseFrame* frame);
  bool ProcessGoAwayFrame(QuicDataReader* reader, QuicGoAwayFrame* frame);
  bool ProcessWindowUpdateFrame(QuicDataReader* reader, QuicWindowUpdateFrame* frame);
  bool ProcessBlockedFrame(QuicDataReader* reader, QuicBlockedFrame* frame);

  // Writing.
  bool AppendPacketHeader(const QuicPacketHeader& header, QuicDataWriter* writer);
  static bool AppendPacketSequenceNumber(QuicPacketNumberLength length, QuicPacketNumber number,
                                         QuicDataWriter* writer);
  bool AppendFrameBody(const QuicPacketHeader& header, const QuicFrame& frame,
                       bool no_stream_frame_length, QuicDataWriter* writer);
  static bool AppendTypeByte(const QuicFrame& frame, bool no_stream_frame_length,
                             QuicDataWriter* writer);
  static bool AppendStreamFrame(const QuicStreamFrame& frame, bool no_stream_frame_length,
                                QuicDataWriter* writer);
  bool AppendAckFrameAndTypeByte(const QuicAckFrame& frame, QuicDataWriter* writer) const;
  bool AppendTimestampToAckFrame(const QuicAckFrame& frame, size_t room,
                                 QuicDataWriter* writer) const;
  static bool AppendStopWaitingFrame(const QuicPacketHeader& header,
                                     const QuicStopWaitingFrame& frame, QuicDataWriter* writer);
  bool AppendRstStreamFrame(const QuicRstStreamFrame& frame, QuicDataWriter* writer) const;
  static bool AppendConnectionCloseFrame(const QuicConnectionCloseFrame& frame,
                                         QuicDataWriter* writer);
  static bool AppendGoAwayFrame(const QuicGoAwayFrame& frame, QuicDataWriter* writer);
  static bool AppendWindowUpdateFrame(const QuicWindowUpdateFrame& frame, QuicDataWriter* writer);
  static bool AppendBlockedFrame(const QuicBlockedFrame& frame, QuicDataWriter* writer);

  bool rst_stream_has_details() const { return version_ <= QUIC_VERSION_24; }

  std::string detailed_error_;
  QuicFramerVisitorInterface* visitor_ = nullptr;
  QuicReceivedEntropyHashCalculatorInterface* entropy_calculator_ = nullptr;
  QuicFrameCheckerInterface* frame_checker_ = nullptr;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  QuicPacketNumber last_packet_number_ = 0;
  // Restores the truncated connection ids of received packets.
  QuicConnectionId last_serialized_connection_id_ = 0;
  QuicVersion version_ = QUIC_VERSION_UNSUPPORTED;
  const QuicVersionVector supported_versions_;

  std::unique_ptr<QuicDecrypter> decrypter_;
  EncryptionLevel decrypter_level_ = ENCRYPTION_NONE;
  std::unique_ptr<QuicDecrypter> alternative_decrypter_;
  EncryptionLevel alternative_decrypter_level_ = ENCRYPTION_NONE;
  bool alternative_decrypter_latch_ = false;
  std::array<std::unique_ptr<QuicEncrypter>, NUM_ENCRYPTION_LEVELS> encrypter_;

  const Perspective perspective_;
  const QuicTime creation_time_;
  QuicTime::Delta last_timestamp_;  // Of the last ack read, since creation_time_.
};

}  // namespace net
