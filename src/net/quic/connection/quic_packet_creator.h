#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "net/quic/connection/quic_random_bool_source.h"
#include "net/quic/framing/quic_fec_group.h"
#include "net/quic/quic_protocol.h"

namespace net {

class QuicEncrypter;
class QuicFramer;

// Gathers frames into one packet at a time, numbers it, keeps the FEC parity, and has the framer
// build and protect it. Owned by the packet generator; protocol thread only.
//
// The first frame of a packet fixes its packet-number length and its FEC group. Serialized packets
// borrow the buffer that the caller passed; one without bytes reports a failure.
class QuicPacketCreator {
 public:
  QuicPacketCreator(QuicConnectionId connection_id, QuicFramer* framer, QuicRandom* random);
  QuicPacketCreator(const QuicPacketCreator&) = delete;
  QuicPacketCreator& operator=(const QuicPacketCreator&) = delete;

  // The length can change only between packets and outside FEC groups.
  bool CanSetMaxPacketLength() const { return !IsFecGroupOpen() && !HasPendingFrames(); }
  void SetMaxPacketLength(QuicByteCount length);
  QuicByteCount max_packet_length() const { return max_packet_length_; }

  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void set_encryption_level(EncryptionLevel level);
  void set_connection_id_length(QuicConnectionIdLength length) { connection_id_length_ = length; }

  // Version and numbering.

  void StopSendingVersion();
  void reset_version_flag();
  // The number of the last packet serialized.
  QuicPacketNumber packet_number() const { return packet_number_; }
  // Drops the open packet and FEC group; the next packet is `packet_number` + 1.
  void packet_number_reset(QuicPacketNumber packet_number);
  // Takes effect with the next packet that is not in an open FEC group.
  void UpdatePacketNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                QuicPacketCount max_packets_in_flight);
  // Applies the next packet-number length at once.
  void UpdatePacketLength() { packet_number_length_ = next_packet_number_length_; }

  // Forward error correction.

  void set_max_packets_per_fec_group(size_t packets);
  bool IsFecEnabled() const { return max_packets_per_fec_group_ > 0; }
  bool IsFecProtected() const { return should_fec_protect_; }
  bool IsFecGroupOpen() const { return fec_group_ != nullptr; }
  QuicFecGroupNumber fec_group_number() const { return fec_group_number_; }
  void StartFecProtectingPackets();
  void StopFecProtectingPackets();
  // Whether the open group is full, or, when forced, holds any packet.
  bool ShouldSendFec(bool force_close) const;
  // Both close the group; the first sends nothing.
  void ResetFecGroup();
  SerializedPacket SerializeFec(char* buffer, size_t buffer_length);

  // The packet under construction.

  size_t BytesFree() const;
  // What a frame that may be resent can take: a resend may need a longer packet number than its
  // first packet had, and must still stay within the maximum packet length.
  size_t RetransmittableBytesFree() const;
  bool HasRoomForStreamFrame(QuicStreamId id, QuicStreamOffset offset) const;
  static size_t StreamFramePacketOverhead(QuicConnectionIdLength connection_id_length,
                                          bool include_version,
                                          QuicPacketNumberLength packet_number_length,
                                          QuicStreamOffset offset, InFecGroup is_in_fec_group);

  // Copies as much of `iov` from `iov_offset` on as fits into a new `buffer`, makes `frame` refer
  // to it, and returns the number of bytes taken.
  size_t CreateStreamFrame(QuicStreamId id, const QuicIOVector& iov, size_t iov_offset,
                           QuicStreamOffset offset, bool fin, QuicStreamFrame* frame,
                           std::unique_ptr<char[]>* buffer, bool carry_datagram);

  // These return whether the frame fit. A retransmittable frame is copied, and `buffer` holds its
  // stream data; any other frame must stay as it is until the packet is serialized.
  bool AddSavedFrame(const QuicFrame& frame, std::unique_ptr<char[]> buffer = nullptr);
  bool AddPaddedSavedFrame(const QuicFrame& frame, std::unique_ptr<char[]> buffer = nullptr);

  bool HasPendingFrames() const { return !queued_frames_.empty(); }
  bool HasPendingRetransmittableFrames() const;
  // Abandons the packet under construction.
  void ClearQueuedFrames();

  // After a failure the frames stay queued.
  SerializedPacket SerializePacket(char* buffer, size_t buffer_length);
  // Packs a lost packet's frames under a new number, unprotected by FEC.
  SerializedPacket ReserializeAllFrames(const RetransmittableFrames& frames,
                                        QuicPacketNumberLength original_length, char* buffer,
                                        size_t buffer_length);
  QuicEncryptedPacket SerializeVersionNegotiationPacket(const QuicVersionVector& versions) const;

 private:
  InFecGroup fec_protection() const {
    return should_fec_protect_ ? IN_FEC_GROUP : NOT_IN_FEC_GROUP;
  }
  size_t PacketSize() const;
  QuicPacketNumberLength ShortestPacketNumberLength() const;
  size_t ExpansionOnNewFrame() const;
  InFecGroup MaybeUpdateLengthsAndStartFec();

  bool AddFrame(const QuicFrame& frame, bool save_retransmittable_frames, bool needs_padding,
                std::unique_ptr<char[]> buffer);
  void MaybeAddPadding();
  bool HasQueuedFrameOfType(QuicFrameType type) const;

  SerializedPacket ReserializeAllFramesWith(const RetransmittableFrames& frames,
                                            QuicPacketNumberLength length, char* buffer,
                                            size_t buffer_length);
  SerializedPacket SerializeAllFrames(std::span<const QuicFrame> frames, char* buffer,
                                      size_t buffer_length);
  void FillPacketHeader(QuicFecGroupNumber fec_group, bool fec_flag, QuicPacketHeader* header);
  SerializedPacket Encrypt(const QuicPacketHeader& header, const QuicPacket& packet, char* buffer,
                           size_t buffer_length);

  const QuicConnectionId connection_id_;
  QuicFramer* const framer_;
  QuicRandomBoolSource random_bool_source_;
  EncryptionLevel encryption_level_ = ENCRYPTION_NONE;
  QuicPacketNumber packet_number_ = 0;

  bool should_fec_protect_ = false;
  QuicFecGroupNumber fec_group_number_ = 0;
  std::unique_ptr<QuicFecGroup> fec_group_;
  size_t max_packets_per_fec_group_;

  bool send_version_in_packet_ = false;
  QuicConnectionIdLength connection_id_length_ = PACKET_8BYTE_CONNECTION_ID;
  QuicPacketNumberLength next_packet_number_length_ = PACKET_1BYTE_PACKET_NUMBER;
  QuicPacketNumberLength packet_number_length_ = PACKET_1BYTE_PACKET_NUMBER;
  QuicByteCount max_packet_length_ = 0;
  size_t max_plaintext_size_ = 0;

  // Header and frames of the packet under construction; 0 while it has no frame.
  size_t packet_size_ = 0;
  QuicFrames queued_frames_;
  std::unique_ptr<RetransmittableFrames> queued_retransmittable_frames_;
  bool needs_padding_ = false;
};

}  // namespace net
