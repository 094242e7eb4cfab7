/*
 * Builds one packet at a time: AddFrame() measures and queues frames, then SerializePacket()
 * numbers the packet, has the framer lay it out as plaintext, adds it to an open FEC group and
 * encrypts it into the caller's buffer. Room is counted against a plaintext limit that follows the
 * packet length and the encrypters. The packet-number length is kept twice: the next one may
 * change while a packet is open, and the first frame of a packet makes it current. Resends take
 * the same path, with the state that differs swapped in for the call and restored afterwards.
 */
#include "net/quic/connection/quic_packet_creator.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/framing/quic_framer.h"

namespace net {
namespace {

constexpr size_t kDefaultMaxPacketsPerFecGroup = 10;
// A group of one would follow each data packet with a parity packet of its own.
constexpr size_t kLowestMaxPacketsPerFecGroup = 2;
// A packet number on the wire tells apart this many times the numbers that can be outstanding.
constexpr uint64_t kPacketNumberHeadroom = 4;
// Long enough for any resend: a connection closes long before 2^30 packets are outstanding.
constexpr QuicPacketNumberLength kLongestResendNumberLength = PACKET_4BYTE_PACKET_NUMBER;

// Queued frames that are not saved are referred to, not copied, so this one has static storage to
// outlive the queue.
constexpr QuicPaddingFrame kPaddingFrame;

// Tells which frames are worth keeping for a resend. Acknowledgements, stop-waiting, padding and
// MTU probes describe or serve only the packet that carries them, so a lost one is not repeated.
bool ShouldRetransmit(const QuicFrame& frame) {
  return frame.type != ACK_FRAME && frame.type != PADDING_FRAME &&
         frame.type != STOP_WAITING_FRAME && frame.type != MTU_DISCOVERY_FRAME;
}

// Gathers `length` bytes from the scattered pieces, starting `offset` bytes into their whole. With
// pieces of 5 and 8 bytes, offset 3 and length 6, it takes the last 2 bytes of the first piece and
// the first 4 of the second; with offset 7 it skips the first piece and starts at byte 2 of the
// second.
void CopyToBuffer(const QuicIOVector& iov, size_t offset, size_t length, char* buffer) {
  for (const iovec& piece : std::span(iov.iov, static_cast<size_t>(iov.iov_count))) {
    if (offset >= piece.iov_len) {
      offset -= piece.iov_len;
      continue;
    }
    const size_t size = std::min(length, piece.iov_len - offset);
    std::memcpy(buffer, static_cast<const char*>(piece.iov_base) + offset, size);
    buffer += size;
    length -= size;
    // The offset applies only to the piece where copying begins; later pieces are read from their
    // start.
    offset = 0;
    if (length == 0) return;
  }
  LOG(ERROR) << "Failed to copy entire length to buffer.";
  std::memset(buffer, 0, length);  // Whatever the heap held there must not reach the peer.
}

}  // namespace

QuicPacketCreator::QuicPacketCreator(QuicConnectionId connection_id, QuicFramer* framer,
                                     QuicRandom* random)
    : connection_id_(connection_id),
      framer_(framer),
      random_bool_source_(random),
      max_packets_per_fec_group_(kDefaultMaxPacketsPerFecGroup) {
  reset_version_flag();
  // The stored length is still 0 here, so this call does not return early and the plaintext limit
  // gets its first value.
  SetMaxPacketLength(kDefaultMaxPacketSize);
}

void QuicPacketCreator::SetMaxPacketLength(QuicByteCount length) {
  CHECK(CanSetMaxPacketLength());
  if (length == max_packet_length_) return;
  max_packet_length_ = length;
  max_plaintext_size_ = framer_->GetMaxPlaintextSize(max_packet_length_);
}

void QuicPacketCreator::SetEncrypter(EncryptionLevel level,
                                     std::unique_ptr<QuicEncrypter> encrypter) {
  framer_->SetEncrypter(level, std::move(encrypter));
  // The room that encryption takes depends on the encrypters installed, so the same packet length
  // may now leave a different amount for plaintext.
  max_plaintext_size_ = framer_->GetMaxPlaintextSize(max_packet_length_);
  next_packet_number_length_ = std::max(next_packet_number_length_, ShortestPacketNumberLength());
}

void QuicPacketCreator::set_encryption_level(EncryptionLevel level) {
  encryption_level_ = level;
  // Only raises the length. A packet already open keeps its current length, and
  // UpdatePacketNumberLength() may later shorten the next one again, down to the minimum for this
  // level.
  next_packet_number_length_ = std::max(next_packet_number_length_, ShortestPacketNumberLength());
}

// Where the tag leaves the packet number out, a copy of a packet with a short number is read by
// the peer as a later packet and opens to garbage. A whole number makes it a plain duplicate.
QuicPacketNumberLength QuicPacketCreator::ShortestPacketNumberLength() const {
  return framer_->EncrypterLeavesOutPacketNumber(encryption_level_) ? PACKET_4BYTE_PACKET_NUMBER
                                                                    : PACKET_1BYTE_PACKET_NUMBER;
}

void QuicPacketCreator::StopSendingVersion() {
  CHECK(send_version_in_packet_);
  send_version_in_packet_ = false;
  // An open packet has already counted the version in its header. Without a frame the size is 0
  // and must stay so, since subtracting would wrap around.
  if (packet_size_ > 0) packet_size_ -= kQuicVersionSize;
}

void QuicPacketCreator::reset_version_flag() {
  send_version_in_packet_ = framer_->perspective() == IS_CLIENT;
}

void QuicPacketCreator::packet_number_reset(QuicPacketNumber packet_number) {
  packet_number_ = packet_number;
  reset_version_flag();
  // Counting from 0 treats every number up to the new one as outstanding, which gives the longest
  // length that could be needed: after a reset to 1000, it is chosen for (10 + 1000 + 1) * 4 =
  // 4044 numbers with the default group size.
  UpdatePacketNumberLength(0, 0);
  UpdatePacketLength();
  // Must come before the group is reset, because ResetFecGroup() refuses while frames are pending.
  ClearQueuedFrames();
  // A group names its packets by a one-byte distance, so it cannot span a hop.
  ResetFecGroup();
}

// Picks a length that covers the larger of two distances, from the oldest number the peer awaits
// to the end of a full group, and the packets in flight. With the last packet 100, 91 awaited and
// groups of 10, the first is 10 + 100 + 1 - 91 = 20; with 50 in flight, the length is chosen for
// 50 * 4 = 200 numbers. The awaited number must not lie beyond the end of that group, or the
// subtraction wraps.
void QuicPacketCreator::UpdatePacketNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                                 QuicPacketCount max_packets_in_flight) {
  // The length cannot change inside an FEC group, so it must last for a whole one.
  const uint64_t delta =
      max_packets_per_fec_group_ + packet_number_ + 1 - least_packet_awaited_by_peer;
  next_packet_number_length_ =
      std::max(QuicFramer::GetMinSequenceNumberLength(std::max(delta, max_packets_in_flight) *
                                                      kPacketNumberHeadroom),
               ShortestPacketNumberLength());
}

void QuicPacketCreator::set_max_packets_per_fec_group(size_t packets) {
  max_packets_per_fec_group_ = std::max(kLowestMaxPacketsPerFecGroup, packets);
}

// Only switches protection on; the group itself opens with the next packet's first frame. An open
// packet was sized with an unprotected header, so it cannot be converted.
void QuicPacketCreator::StartFecProtectingPackets() {
  if (!IsFecEnabled()) {
    LOG(ERROR) << "Cannot start FEC protection when FEC is not enabled.";
    return;
  }
  if (HasPendingFrames()) {
    LOG(ERROR) << "Cannot start FEC protection with pending frames.";
    return;
  }
  CHECK(!should_fec_protect_);
  should_fec_protect_ = true;
}

// The group must first be closed by SerializeFec() or ResetFecGroup(), or its remaining packets
// would go out without their group number.
void QuicPacketCreator::StopFecProtectingPackets() {
  if (IsFecGroupOpen()) {
    LOG(ERROR) << "Cannot stop FEC protection with open FEC group.";
    return;
  }
  CHECK(should_fec_protect_);
  should_fec_protect_ = false;
  fec_group_number_ = 0;
}

bool QuicPacketCreator::ShouldSendFec(bool force_close) const {
  CHECK(!HasPendingFrames());
  // A group opens before its first packet is serialized, so it can be open and hold none; not even
  // a forced close sends parity for that. With a maximum of 10, three packets are sent for only
  // when forced, ten in either case.
  const QuicPacketCount packets = IsFecGroupOpen() ? fec_group_->NumReceivedPackets() : 0;
  return packets > 0 && (force_close || packets >= max_packets_per_fec_group_);
}

void QuicPacketCreator::ResetFecGroup() {
  if (HasPendingFrames()) {
    LOG(ERROR) << "Cannot reset FEC group with pending frames.";
    return;
  }
  fec_group_.reset();
}

SerializedPacket QuicPacketCreator::SerializeFec(char* buffer, size_t buffer_length) {
  if (!IsFecGroupOpen() || fec_group_->NumReceivedPackets() == 0) {
    LOG(ERROR) << "SerializeFEC called but no group or zero packets in group.";
    return {};
  }
  QuicPacketHeader header;
  // The parity packet takes a number of its own but names the group by its first packet: data
  // packets 41 to 50 are followed by packet 51 for group 41.
  FillPacketHeader(fec_group_number_, /*fec_flag=*/true, &header);
  // Moving the group out closes it whatever happens next, while the local pointer keeps it alive
  // until the packet is built.
  const std::unique_ptr<QuicFecGroup> group = std::move(fec_group_);
  const QuicFecData fec{group->min_protected_packet(), group->payload_parity()};
  const std::optional<QuicPacket> packet = framer_->BuildFecPacket(header, fec);
  if (!packet) {
    LOG(ERROR) << "Failed to serialize fec packet for group:" << fec.fec_group;
    return {};
  }
  SerializedPacket serialized = Encrypt(header, *packet, buffer, buffer_length);
  serialized.is_fec_packet = serialized.packet.has_value();
  return serialized;
}

// While there is no frame, this is the size of the header the next packet would get. Inside an
// open group that header keeps the group's number length, so a pending change is not counted yet.
size_t QuicPacketCreator::PacketSize() const {
  if (HasPendingFrames()) return packet_size_;
  return GetPacketHeaderSize(connection_id_length_, send_version_in_packet_,
                             IsFecGroupOpen() ? packet_number_length_ : next_packet_number_length_,
                             fec_protection());
}

// A stream frame that ends a packet needs no length field, except in an FEC group.
size_t QuicPacketCreator::ExpansionOnNewFrame() const {
  const bool ends_in_stream_frame =
      HasPendingFrames() && queued_frames_.back().type == STREAM_FRAME;
  return ends_in_stream_frame && !should_fec_protect_ ? kQuicStreamPayloadLengthSize : 0;
}

size_t QuicPacketCreator::BytesFree() const {
  // The subtraction is capped because the limit can shrink under an open packet when an encrypter
  // is set; 1005 bytes used of 1000 give 0 free, not a huge unsigned value.
  return max_plaintext_size_ - std::min(max_plaintext_size_, PacketSize() + ExpansionOnNewFrame());
}

size_t QuicPacketCreator::RetransmittableBytesFree() const {
  const QuicPacketNumberLength length =
      HasPendingFrames() || IsFecGroupOpen() ? packet_number_length_ : next_packet_number_length_;
  // Sets aside the bytes by which the number could grow on a resend: a 1-byte number reserves 3,
  // so 20 free bytes count as 17, and 2 as none.
  const size_t growth =
      length < kLongestResendNumberLength ? kLongestResendNumberLength - length : 0;
  const size_t bytes_free = BytesFree();
  return bytes_free - std::min(bytes_free, growth);
}

bool QuicPacketCreator::HasRoomForStreamFrame(QuicStreamId id, QuicStreamOffset offset) const {
  // Strictly greater, so that at least one byte of data fits beside the frame's own fields.
  return RetransmittableBytesFree() >
         QuicFramer::GetMinStreamFrameSize(id, offset, true, fec_protection());
}

size_t QuicPacketCreator::StreamFramePacketOverhead(QuicConnectionIdLength connection_id_length,
                                                    bool include_version,
                                                    QuicPacketNumberLength packet_number_length,
                                                    QuicStreamOffset offset,
                                                    InFecGroup is_in_fec_group) {
  return GetPacketHeaderSize(connection_id_length, include_version, packet_number_length,
                             is_in_fec_group) +
         QuicFramer::GetMinStreamFrameSize(kCryptoStreamId, offset, true, is_in_fec_group);
}

// Runs before a frame is measured. With an open group or a pending frame, the lengths are already
// fixed and stay; otherwise the next length becomes current and, under protection, a new group
// opens, numbered after the packet about to be built.
InFecGroup QuicPacketCreator::MaybeUpdateLengthsAndStartFec() {
  if (IsFecGroupOpen()) return IN_FEC_GROUP;
  if (HasPendingFrames()) return NOT_IN_FEC_GROUP;
  UpdatePacketLength();
  if (!should_fec_protect_) return NOT_IN_FEC_GROUP;
  fec_group_number_ = packet_number_ + 1;
  fec_group_ = std::make_unique<QuicFecGroup>();
  return IN_FEC_GROUP;
}

size_t QuicPacketCreator::CreateStreamFrame(QuicStreamId id, const QuicIOVector& iov,
                                            size_t iov_offset, QuicStreamOffset offset, bool fin,
                                            QuicStreamFrame* frame, std::unique_ptr<char[]>* buffer,
                                            bool carry_datagram) {
  CHECK(buffer);
  // Fixes the number length and the group first, since both the minimum frame size and the free
  // room depend on them.
  const InFecGroup is_in_fec_group = MaybeUpdateLengthsAndStartFec();
  const size_t min_size = QuicFramer::GetMinStreamFrameSize(id, offset, true, is_in_fec_group);
  const size_t bytes_free = RetransmittableBytesFree();
  LOG_IF(ERROR, bytes_free <= min_size) << "No room for Stream frame, BytesFree: " << bytes_free
                                        << " MinStreamFrameSize: " << min_size;

  // With nothing left to copy, the frame carries only the end of the stream, and `buffer` is left
  // untouched.
  const size_t bytes_left = iov.total_length - iov_offset;
  if (bytes_left == 0) {
    LOG_IF(ERROR, !fin) << "Creating a stream frame with no data or fin.";
    *frame = QuicStreamFrame(id, /*fin=*/true, offset, {}, carry_datagram);
    return 0;
  }

  // Without room this makes a frame that cannot be added, not an empty one that could be for ever.
  const size_t room = bytes_free > min_size ? bytes_free - min_size : 1;
  // With room for 100 bytes and 250 left, the frame takes 100 and leaves out the fin, because more
  // data follows; the caller goes on from the returned count. The fin is set only on the frame
  // that takes the last byte.
  const size_t bytes = std::min(room, bytes_left);
  *buffer = std::make_unique_for_overwrite<char[]>(bytes);
  CopyToBuffer(iov, iov_offset, bytes, buffer->get());
  *frame = QuicStreamFrame(id, fin && bytes == bytes_left, offset, {buffer->get(), bytes},
                           carry_datagram);
  return bytes;
}

bool QuicPacketCreator::AddSavedFrame(const QuicFrame& frame, std::unique_ptr<char[]> buffer) {
  return AddFrame(frame, /*save_retransmittable_frames=*/true, /*needs_padding=*/false,
                  std::move(buffer));
}

bool QuicPacketCreator::AddPaddedSavedFrame(const QuicFrame& frame,
                                            std::unique_ptr<char[]> buffer) {
  return AddFrame(frame, /*save_retransmittable_frames=*/true, /*needs_padding=*/true,
                  std::move(buffer));
}

// Queues the frame if it fits and otherwise leaves the queue as it was. A frame to be saved is
// measured against the smaller room that allows for a longer number on a resend; others may use
// all that is free.
bool QuicPacketCreator::AddFrame(const QuicFrame& frame, bool save_retransmittable_frames,
                                 bool needs_padding, std::unique_ptr<char[]> buffer) {
  const InFecGroup is_in_fec_group = MaybeUpdateLengthsAndStartFec();
  const bool retransmittable = save_retransmittable_frames && ShouldRetransmit(frame);
  const size_t frame_length = framer_->GetSerializedFrameLength(
      frame, retransmittable ? RetransmittableBytesFree() : BytesFree(),
      /*first_frame=*/!HasPendingFrames(),
      /*last_frame=*/true, is_in_fec_group, packet_number_length_);
  if (frame_length == 0) return false;
  // Must be computed before the frame is queued: PacketSize() still has to see whether this is the
  // first frame, and the expansion belongs to the stream frame that was last until now and needs a
  // length field from here on.
  packet_size_ = PacketSize() + ExpansionOnNewFrame() + frame_length;

  if (retransmittable) {
    if (!queued_retransmittable_frames_) {
      queued_retransmittable_frames_ = std::make_unique<RetransmittableFrames>(encryption_level_);
    }
    // The queue refers to the saved copy, not to the caller's frame, which may go away before
    // serialization.
    queued_frames_.push_back(queued_retransmittable_frames_->AddFrame(frame, std::move(buffer)));
  } else {
    queued_frames_.push_back(frame);
  }
  needs_padding_ |= needs_padding;
  return true;
}

// Runs just before the packet is built, so that padding comes after all other frames.
// needs_padding_ stays set, as SerializePacket() still hands it on to the saved frames.
void QuicPacketCreator::MaybeAddPadding() {
  if (!needs_padding_ || BytesFree() == 0) return;
  const bool success = AddFrame(QuicFrame(&kPaddingFrame), /*save_retransmittable_frames=*/false,
                                /*needs_padding=*/false, nullptr);
  CHECK(success);
}

bool QuicPacketCreator::HasPendingRetransmittableFrames() const {
  return queued_retransmittable_frames_ && !queued_retransmittable_frames_->frames().empty();
}

bool QuicPacketCreator::HasQueuedFrameOfType(QuicFrameType type) const {
  return std::ranges::find(queued_frames_, type, &QuicFrame::type) != queued_frames_.end();
}

// The queue goes first, as its entries may refer to the saved frames released next. The FEC group
// and the packet number are left alone.
void QuicPacketCreator::ClearQueuedFrames() {
  queued_frames_.clear();
  queued_retransmittable_frames_.reset();
  packet_size_ = 0;
  needs_padding_ = false;
}

SerializedPacket QuicPacketCreator::SerializePacket(char* buffer, size_t buffer_length) {
  if (!HasPendingFrames()) {
    LOG(ERROR) << "Attempt to serialize empty packet";
    // Adding a frame would have done this; without one, the header and PacketSize() could disagree
    // on the number length.
    MaybeUpdateLengthsAndStartFec();
  }
  QuicPacketHeader header;
  // Uses up a packet number even if building or encrypting fails below, so a retry goes out under
  // a later one.
  FillPacketHeader(should_fec_protect_ ? fec_group_number_ : 0, /*fec_flag=*/false, &header);
  MaybeAddPadding();

  const size_t packet_size = PacketSize();
  char stack_plaintext[kMaxPacketSize];
  // The stack buffer covers ordinary sizes; only a larger packet costs an allocation. The
  // plaintext is needed just until it is encrypted into the caller's buffer.
  const auto heap_plaintext =
      packet_size > kMaxPacketSize ? std::make_unique<char[]>(packet_size) : nullptr;
  std::optional<QuicPacketView> view;
  const std::optional<QuicPacket> packet = framer_->BuildDataPacket(
      header, queued_frames_, heap_plaintext ? heap_plaintext.get() : stack_plaintext, packet_size,
      &view);
  if (!packet) {
    LOG(ERROR) << "Failed to serialize " << queued_frames_.size() << " frames.";
    return {};
  }
  // The parity is computed over the plaintext, so this has to happen while that is at hand.
  if (IsFecGroupOpen()) fec_group_->Update(encryption_level_, header, packet->FecProtectedData());

  SerializedPacket serialized = Encrypt(header, *packet, buffer, buffer_length);
  if (!serialized.packet) return serialized;
  if (queued_retransmittable_frames_) {
    // Recorded so that a resend of these frames is padded as well.
    queued_retransmittable_frames_->set_needs_padding(needs_padding_);
  }
  serialized.has_ack = HasQueuedFrameOfType(ACK_FRAME);
  serialized.has_stop_waiting = HasQueuedFrameOfType(STOP_WAITING_FRAME);
  serialized.retransmittable_frames = std::move(queued_retransmittable_frames_);
  serialized.packet_view = view;
  // Comes after the flags are read from the queue and the saved frames have moved to the result,
  // which owns them from then on.
  ClearQueuedFrames();
  return serialized;
}

SerializedPacket QuicPacketCreator::ReserializeAllFrames(const RetransmittableFrames& frames,
                                                         QuicPacketNumberLength original_length,
                                                         char* buffer, size_t buffer_length) {
  // An open group fixes the number length and would have to count the resent packet, which is sent
  // unprotected.
  CHECK(fec_group_.get() == nullptr);
  // Once many packets have been sent since the first one, a number as short as its number is
  // misread by the peer (under SM4 its tag does not cover the number's high bytes, so the packet
  // opens as garbage), and each resend of it would be misread again. The header then takes the
  // current length; the frames left room for that when they were first sent.
  const QuicPacketNumberLength length = std::max(next_packet_number_length_, original_length);
  SerializedPacket packet = ReserializeAllFramesWith(frames, length, buffer, buffer_length);
  // The longer number can make the frames outgrow the packet. If they went out first with 1 byte
  // and 2 are current, 2 is tried first and then 1, the length they are known to have been packed
  // with.
  if (!packet.packet && length != original_length) {
    packet = ReserializeAllFramesWith(frames, original_length, buffer, buffer_length);
  }
  // A later resend is cut as this one was.
  packet.packet_number_length = original_length;
  return packet;
}

SerializedPacket QuicPacketCreator::ReserializeAllFramesWith(const RetransmittableFrames& frames,
                                                             QuicPacketNumberLength length,
                                                             char* buffer, size_t buffer_length) {
  const auto saved_length = std::exchange(packet_number_length_, length);
  // Both lengths are swapped, because the first frame added copies the next length over the
  // current one and would undo a change to that alone.
  const auto saved_next_length = std::exchange(next_packet_number_length_, length);
  const bool saved_fec_protect = std::exchange(should_fec_protect_, false);
  const bool saved_needs_padding = std::exchange(needs_padding_, frames.needs_padding());
  // The frames are protected again at the level they were first sent at, whatever level new
  // packets use by now.
  const EncryptionLevel saved_level = std::exchange(encryption_level_, frames.encryption_level());

  SerializedPacket packet = SerializeAllFrames(frames.frames(), buffer, buffer_length);

  packet_number_length_ = saved_length;
  next_packet_number_length_ = saved_next_length;
  should_fec_protect_ = saved_fec_protect;
  needs_padding_ = saved_needs_padding;
  encryption_level_ = saved_level;
  return packet;
}

SerializedPacket QuicPacketCreator::SerializeAllFrames(std::span<const QuicFrame> frames,
                                                       char* buffer, size_t buffer_length) {
  LOG_IF(ERROR, HasPendingFrames()) << "Frames already queued.";
  // The peer can make them outgrow their packet: RST_STREAM is longer in the older version.
  const bool all_fit = std::ranges::all_of(frames, [this](const QuicFrame& frame) {
    return AddFrame(frame, /*save_retransmittable_frames=*/false, /*needs_padding=*/false, nullptr);
  });
  LOG_IF(ERROR, !all_fit) << "Failed to serialize " << frames.size() << " frames.";
  // The frames were added without being saved, so the result carries none; the check below
  // confirms that they still belong to the caller alone.
  SerializedPacket packet = all_fit ? SerializePacket(buffer, buffer_length) : SerializedPacket();
  CHECK(packet.retransmittable_frames == nullptr);
  ClearQueuedFrames();  // They are only borrowed, so they cannot stay after a failure.
  return packet;
}

// Consists of a public header and the version list, so it uses no packet number and leaves the
// packet under construction untouched.
QuicEncryptedPacket QuicPacketCreator::SerializeVersionNegotiationPacket(
    const QuicVersionVector& versions) const {
  QuicPacketPublicHeader header;
  header.connection_id = connection_id_;
  header.version_flag = true;
  header.versions = versions;
  return QuicFramer::BuildVersionNegotiationPacket(header, versions);
}

void QuicPacketCreator::FillPacketHeader(QuicFecGroupNumber fec_group, bool fec_flag,
                                         QuicPacketHeader* header) {
  header->public_header.connection_id = connection_id_;
  header->public_header.connection_id_length = connection_id_length_;
  header->public_header.reset_flag = false;
  header->public_header.version_flag = send_version_in_packet_;
  header->public_header.packet_number_length = packet_number_length_;
  // Incremented before use, so the first packet after a reset to N is N + 1.
  header->packet_number = ++packet_number_;
  header->fec_flag = fec_flag;
  header->entropy_flag = random_bool_source_.RandBool();
  // Group 0 means no group; a real group takes its first packet's number, which is at least 1.
  header->is_in_fec_group = fec_group != 0 ? IN_FEC_GROUP : NOT_IN_FEC_GROUP;
  header->fec_group = fec_group;
}

SerializedPacket QuicPacketCreator::Encrypt(const QuicPacketHeader& header,
                                            const QuicPacket& packet, char* buffer,
                                            size_t buffer_length) {
  SerializedPacket serialized;
  serialized.packet = framer_->EncryptPayload(encryption_level_, header.packet_number, packet,
                                              buffer, buffer_length);
  // On failure the number and the entropy hash stay unset, and the missing packet is what tells
  // the caller.
  if (!serialized.packet) {
    LOG(ERROR) << "Failed to encrypt packet number " << header.packet_number;
    return serialized;
  }
  serialized.packet_number = header.packet_number;
  serialized.packet_number_length = header.public_header.packet_number_length;
  serialized.entropy_hash = QuicFramer::GetPacketEntropyHash(header);
  return serialized;
}

}  // namespace net
