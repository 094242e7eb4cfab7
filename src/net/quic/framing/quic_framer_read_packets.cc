// Parses packet headers and the packets that carry no frames.

#include <utility>
#include <vector>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/crypto/crypto_framer.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/framing/quic_socket_address_coder.h"
#include "net/quic/framing/wire_format.h"

namespace net {
namespace {

bool StopAtHeader() {
  LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE())
      << "Unable to process packet header.  Stopping parsing.";
  return false;
}

bool FrameDataFailed() {
  LOG_IF(WARNING, WITHIN_LOG_RATE()) << "Unable to process frame data.";
  return false;
}

// Stands in for the visitor while a packet is parsed without effect: it hears nothing but the
// frames that the connection must judge, and remembers any failure.
class SoundnessVisitor final : public QuicFramerVisitorInterface {
 public:
  SoundnessVisitor(QuicFrameCheckerInterface* checker, QuicPacketNumber packet_number)
      : checker_(checker), packet_number_(packet_number) {}

  // Not sound either when nothing but padding was heard: such a packet would change nothing.
  bool sound() const { return sound_ && heard_frame_; }

  // Failure sticks: nothing sets sound_ back to true, so one visitor serves one payload.
  void OnError(QuicFramer*) override { sound_ = false; }
  // A trial run covers only the frames, so the packet-level overrides have no part in the verdict.
  // They exist because the interface declares them pure virtual.
  bool OnProtocolVersionMismatch(QuicVersion) override { return false; }
  void OnPacket() override {}
  void OnPublicResetPacket(const QuicPublicResetPacket&) override {}
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket&) override {}
  void OnRevivedPacket() override {}
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(EncryptionLevel, bool) override {}
  bool OnPacketHeader(const QuicPacketHeader&) override { return true; }
  void OnFecProtectedPayload(std::string_view) override {}
  bool OnStreamFrame(const QuicStreamFrame& frame) override {
    return Judge(checker_->CheckStreamFrame(frame));
  }
  bool OnAckFrame(const QuicAckFrame& frame) override {
    return Judge(checker_->CheckAckFrame(packet_number_, frame));
  }
  bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) override {
    return Judge(checker_->CheckStopWaitingFrame(packet_number_, frame));
  }
  // There is nothing in a ping to check, but it counts as heard, so a packet with only a ping is
  // sound.
  bool OnPingFrame(const QuicPingFrame&) override { return Judge(true); }
  bool OnRstStreamFrame(const QuicRstStreamFrame& frame) override {
    return Judge(checker_->CheckRstStreamFrame(frame));
  }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame&) override { return Judge(true); }
  bool OnGoAwayFrame(const QuicGoAwayFrame& frame) override {
    return Judge(checker_->CheckGoAwayFrame(frame));
  }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override {
    return Judge(checker_->CheckWindowUpdateFrame(frame));
  }
  bool OnBlockedFrame(const QuicBlockedFrame& frame) override {
    return Judge(checker_->CheckBlockedFrame(frame));
  }
  void OnFecData(const QuicFecData&) override {}
  void OnPacketComplete() override {}

 private:
  // Returning false makes the frame loop stop, yet ProcessFrameData reports a stop as success. The
  // verdict therefore has to be kept in sound_ as well, or a rejected frame would pass as a parsed
  // packet.
  bool Judge(bool sound) {
    heard_frame_ = true;
    sound_ = sound_ && sound;
    return sound;
  }

  QuicFrameCheckerInterface* const checker_;
  const QuicPacketNumber packet_number_;
  bool sound_ = true;
  // Stays false for a payload of nothing but padding, because padding makes no visitor call.
  bool heard_frame_ = false;
};

}  // namespace

// Returns false for a packet that failed and true for one that was handled, including one that the
// visitor chose to drop at the public header, at a version mismatch or in OnPacketHeader.
bool QuicFramer::ProcessPacket(const QuicEncryptedPacket& packet) {
  QuicDataReader reader(packet.data(), packet.length());
  visitor_->OnPacket();

  QuicPacketHeader header;
  QuicPacketPublicHeader& public_header = header.public_header;
  if (!ProcessPublicHeader(&reader, &public_header)) {
    LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE()) << "Unable to process public header.";
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  if (!visitor_->OnUnauthenticatedPublicHeader(public_header)) return true;

  if (public_header.version_flag) {
    // The version flag means different things by direction: to a client it marks a list of
    // versions the server offers, to a server the one version the client speaks.
    if (perspective_ == IS_CLIENT) return ProcessVersionNegotiationPacket(&reader, &public_header);
    // front() relies on ProcessPublicHeader, which on a server pushes exactly one version whenever
    // the flag is set.
    const QuicVersion version = public_header.versions.front();
    if (version != version_ && !visitor_->OnProtocolVersionMismatch(version)) return true;
  }
  if (public_header.reset_flag) return ProcessPublicResetPacket(&reader, public_header);

  // Packets of normal size decrypt into a stack buffer; only oversized ones cost an allocation.
  if (packet.length() <= kMaxPacketSize) {
    char buffer[kMaxPacketSize];
    return ProcessDataPacket(&reader, &header, packet, buffer);
  }
  // Opened all the same, so that only an authentic packet is reported as too large.
  std::vector<char> buffer(packet.length());
  // For a packet of this size, true can only mean that OnPacketHeader turned it down. Had it been
  // accepted, ProcessDataPacket would have raised QUIC_PACKET_TOO_LARGE right after.
  const bool stopped_by_visitor = ProcessDataPacket(&reader, &header, packet, buffer);
  LOG_IF(ERROR, stopped_by_visitor && WITHIN_LOG_RATE())
      << "QUIC should never successfully process packets larger than kMaxPacketSize. packet size:"
      << packet.length();
  return stopped_by_visitor;
}

bool QuicFramer::ProcessPublicHeader(QuicDataReader* reader, QuicPacketPublicHeader* header) {
  uint8_t flags = 0;
  if (!reader->ReadUInt8(&flags)) return Fail("Unable to read public flags.");
  header->reset_flag = flags & PACKET_PUBLIC_FLAGS_RST;
  header->version_flag = flags & PACKET_PUBLIC_FLAGS_VERSION;
  header->connection_id_length = ConnectionIdLengthFromFlags(flags);
  header->packet_number_length = PacketNumberLengthFromFlags(flags);

  // Another version may give the high bits a meaning.
  const bool unknown_flags = flags > PACKET_PUBLIC_FLAGS_MAX;
  // Unknown bits are put up with only while a version flag promises an explanation. Once the tag
  // is read below and turns out to be our own version, they are refused after all.
  if (unknown_flags && !header->version_flag) return Fail("Illegal public flags value.");
  if (header->reset_flag && header->version_flag) return Fail("Got version flag in reset packet");
  if (!ProcessConnectionId(reader, header)) return false;

  // A client leaves the tags unread here, since ProcessVersionNegotiationPacket reads the whole
  // list.
  if (header->version_flag && perspective_ == IS_SERVER) {
    QuicTag tag = 0;
    if (!reader->ReadUInt32(&tag)) return Fail("Unable to read protocol version.");
    const QuicVersion version = QuicTagToQuicVersion(tag);
    if (unknown_flags && version == version_) return Fail("Illegal public flags value.");
    header->versions.push_back(version);
  }
  return true;
}

// A full 8-byte id is taken as it stands. A shorter one is only compared with the low bytes of
// last_serialized_connection_id_, and the header then gets that complete id. With
// 0x1122334455667788 remembered, a 4-byte id must be 0x55667788. While the remembered id is 0, the
// comparison is skipped.
bool QuicFramer::ProcessConnectionId(QuicDataReader* reader, QuicPacketPublicHeader* header) {
  const QuicConnectionIdLength length = header->connection_id_length;
  if (length == PACKET_8BYTE_CONNECTION_ID) {
    return reader->ReadUInt64(&header->connection_id) || Fail("Unable to read ConnectionId.");
  }

  uint64_t low_bytes = 0;
  if (!reader->ReadUIntN(&low_bytes, length)) return Fail("Unable to read ConnectionId.");
  if (last_serialized_connection_id_ != 0 &&
      low_bytes != wire::LowBytes(last_serialized_connection_id_, length)) {
    return Fail(length == PACKET_4BYTE_CONNECTION_ID
                    ? "Truncated 4 byte ConnectionId does not match previous connection_id."
                    : "Truncated 1 byte ConnectionId does not match previous connection_id.");
  }
  header->connection_id = last_serialized_connection_id_;
  return true;
}

bool QuicFramer::ProcessVersionNegotiationPacket(QuicDataReader* reader,
                                                 QuicPacketPublicHeader* header) {
  // The body runs before the test, so an empty list fails on its first read. A trailing fragment
  // fails too: 10 bytes give two tags and then an error. The visitor hears of the list only once
  // all of it has been read.
  do {
    QuicTag tag = 0;
    if (!reader->ReadUInt32(&tag)) {
      return RaiseError(QUIC_INVALID_VERSION_NEGOTIATION_PACKET,
                        "Unable to read supported version in negotiation.");
    }
    header->versions.push_back(QuicTagToQuicVersion(tag));
  } while (!reader->IsDoneReading());

  visitor_->OnVersionNegotiationPacket(*header);
  return true;
}

// A reset is a plain crypto handshake message, read without decryption. The nonce proof and the
// rejected packet number are required.
bool QuicFramer::ProcessPublicResetPacket(QuicDataReader* reader,
                                          const QuicPacketPublicHeader& header) {
  const auto refuse = [this](const char* detail) {
    return RaiseError(QUIC_INVALID_PUBLIC_RST_PACKET, detail);
  };
  const auto message = CryptoFramer::ParseMessage(reader->ReadRemainingPayload());
  if (!message) return refuse("Unable to read reset message.");
  if (message->tag() != kPRST) return refuse("Incorrect message tag.");

  QuicPublicResetPacket packet(header);
  if (message->GetUint64(kRNON, &packet.nonce_proof) != QUIC_NO_ERROR) {
    return refuse("Unable to read nonce proof.");
  }
  if (message->GetUint64(kRSEQ, &packet.rejected_packet_number) != QUIC_NO_ERROR) {
    return refuse("Unable to read rejected packet number.");
  }
  base::StringPiece address;
  QuicSocketAddressCoder coder;
  // The address is optional: if it is missing or does not decode, client_address keeps its default
  // and the packet is still delivered.
  if (message->GetStringPiece(kCADR, &address) && coder.Decode(address.data(), address.size())) {
    packet.client_address = IPEndPoint(coder.ip(), coder.port());
  }

  visitor_->OnPublicResetPacket(packet);
  return true;
}

// The order of steps is the point here. Nothing that lasts beyond this packet, neither the choice
// of decrypter nor the base for later packet numbers, changes until the checks before it have
// passed.
bool QuicFramer::ProcessDataPacket(QuicDataReader* reader, QuicPacketHeader* header,
                                   const QuicEncryptedPacket& packet, std::span<char> buffer) {
  // False may also mean that the visitor declined the packet, in which case no error has been
  // raised.
  if (!ProcessUnauthenticatedHeader(reader, header)) return StopAtHeader();

  const std::optional<OpenedPayload> opened = DecryptPayload(reader, *header, packet, buffer);
  if (!opened) return RaiseError(QUIC_DECRYPTION_FAILURE, "Unable to decrypt payload.");
  // A copy of a packet that was read as another number opens to garbage. It is dropped as a
  // packet that does not decrypt, before anything of it takes effect.
  if (opened->number_unauthenticated &&
      !PayloadIsSound(opened->plaintext, *header, /*header_included=*/true)) {
    LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE())
        << "Packet " << header->packet_number << " opens to frames that do not parse.";
    return RaiseError(QUIC_DECRYPTION_FAILURE, "Payload does not parse.");
  }
  // Must follow the check above, because an alternative decrypter becomes the decrypter here.
  // Garbage that happened to open must not cause that switch.
  AcceptDecryption(opened->by_alternative);

  // The trial parse used a reader of its own, so this one starts again at the private flags.
  QuicDataReader plaintext_reader(opened->plaintext);
  if (!ProcessAuthenticatedHeader(&plaintext_reader, header)) {
    RaiseError(QUIC_INVALID_PACKET_HEADER);
    return StopAtHeader();
  }
  if (!visitor_->OnPacketHeader(*header)) return true;
  // Only now: a refused stray or replayed packet must not mislead the inference of later numbers.
  last_packet_number_ = header->packet_number;

  // The size is tested only after last_packet_number_ has moved, so an accepted packet that is too
  // large still counts for later inference.
  if (packet.length() > kMaxPacketSize) {
    LOG_IF(WARNING, WITHIN_LOG_RATE()) << "Packet too large: " << packet.length();
    return RaiseError(QUIC_PACKET_TOO_LARGE);
  }
  return ProcessPayload(plaintext_reader.ReadRemainingPayload(), *header);
}

// Parses the payload once for its verdict alone. With no checker set, every payload passes. The
// header is copied because reading the private part writes to it, and header_included is false for
// revived packets, whose payload begins directly with frames.
bool QuicFramer::PayloadIsSound(std::string_view payload, const QuicPacketHeader& header,
                                bool header_included) {
  if (!frame_checker_) return true;
  QuicPacketHeader checked = header;
  QuicDataReader reader(payload);
  if (header_included && !ProcessAuthenticatedHeader(&reader, &checked)) return false;
  // Redundancy only; what it revives is checked in turn.
  if (checked.fec_flag)
    return frame_checker_->CheckFecPacket(checked.packet_number, checked.fec_group);

  frame_checker_->BeginPayload();
  SoundnessVisitor soundness(frame_checker_, checked.packet_number);
  // From here until visitor_ is put back there must be no early return, or the framer would be
  // left pointing at a visitor on a dead stack frame.
  QuicFramerVisitorInterface* const visitor = std::exchange(visitor_, &soundness);
  // Saved so that whatever the trial does to the timestamp is undone and the real parse starts
  // from the same value.
  const QuicTime::Delta last_timestamp = last_timestamp_;
  const bool parsed = ProcessFrameData(&reader, checked);
  // Called even if parsing failed, so that each BeginPayload is matched by an EndPayload.
  const bool taken_whole = frame_checker_->EndPayload();
  visitor_ = visitor;
  last_timestamp_ = last_timestamp;
  // All three are needed: parsed is true when the checker merely stopped the loop, and sound()
  // says nothing about the payload taken as a whole.
  return parsed && soundness.sound() && taken_whole;
}

// Only the low bytes of the packet number are on the wire. The full number has to be restored
// before decryption, which is given this header.
bool QuicFramer::ProcessUnauthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header) {
  const QuicPacketNumberLength length = header->public_header.packet_number_length;
  QuicPacketNumber wire_value = 0;
  if (!reader->ReadUIntN(&wire_value, length)) {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "xxxxxxxxxxxxx ProcessUnauthenticatedHeader 1\n\n";
    return RaiseError(QUIC_INVALID_PACKET_HEADER, "Unable to read packet number.");
  }
  header->packet_number = CalculatePacketNumberFromWire(length, wire_value);
  // Refusing 0 also keeps the FEC check in ProcessAuthenticatedHeader meaningful, as no offset is
  // less than 0.
  if (header->packet_number == 0) {
    return RaiseError(QUIC_INVALID_PACKET_HEADER, "packet numbers cannot be 0.");
  }
  return visitor_->OnUnauthenticatedHeader(*header);
}

QuicPacketNumber QuicFramer::CalculatePacketNumberFromWire(QuicPacketNumberLength length,
                                                           QuicPacketNumber wire_value) const {
  // The missing high bytes are inferred from the last accepted packet and the one expected next.
  // After packet 0x1ff, a single wire byte 0x02 could stand for 0x102 or 0x202, and 0x200 is the
  // number expected.
  return wire::RestoreHighBytes(wire_value, length, last_packet_number_, last_packet_number_ + 1);
}

// Reads the part of the header that was encrypted. packet_number must already be set, since the
// FEC group and the entropy hash are worked out from it.
bool QuicFramer::ProcessAuthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header) {
  uint8_t flags = 0;
  if (!reader->ReadUInt8(&flags)) return Fail("Unable to read private flags.");
  if (flags > wire::kMaxPrivateFlags) return Fail("Illegal private flags value.");
  header->entropy_flag = flags & wire::kEntropyFlag;
  header->fec_flag = flags & wire::kFecPacketFlag;

  if (flags & wire::kInFecGroupFlag) {
    uint8_t offset = 0;
    if (!reader->ReadUInt8(&offset))
      return Fail("Unable to read first fec protected packet offset.");
    // The group is named by its first packet, counted back from this one: packet 10 with offset 3
    // belongs to group 7. An offset of 10 would give group 0, and a larger one would wrap around.
    if (offset >= header->packet_number) {
      return Fail("First fec protected packet offset must be less than the packet number.");
    }
    header->is_in_fec_group = IN_FEC_GROUP;
    header->fec_group = header->packet_number - offset;
  }
  // Comes last, so that the header passed in already holds the flags read above.
  header->entropy_hash = GetPacketEntropyHash(*header);
  return true;
}

bool QuicFramer::ProcessPayload(std::string_view payload, const QuicPacketHeader& header) {
  if (header.fec_flag) {
    // The payload of an FEC packet is redundancy and not frames, so it goes to the visitor whole
    // and skips the frame loop.
    visitor_->OnFecData({header.fec_group, payload});
  } else {
    // Handed over before parsing, since the group needs the bytes exactly as they arrived, even if
    // a frame later stops the loop.
    if (header.is_in_fec_group == IN_FEC_GROUP) visitor_->OnFecProtectedPayload(payload);
    QuicDataReader reader(payload);
    if (!ProcessFrameData(&reader, header)) return FrameDataFailed();
  }
  // Reached after a visitor stop as well, but not after a parse error.
  visitor_->OnPacketComplete();
  return true;
}

// The payload is already plaintext and the header is filled in by the caller. last_packet_number_
// is left alone, so a revived packet does not shift the inference of later numbers.
bool QuicFramer::ProcessRevivedPacket(QuicPacketHeader* header, std::string_view payload) {
  visitor_->OnRevivedPacket();
  header->entropy_hash = GetPacketEntropyHash(*header);
  // Garbage that a misread number let into the group revives as garbage. Judged before the
  // connection hears of the packet, as one that arrives is.
  if (decrypter_->TagLeavesOutPacketNumber() &&
      !PayloadIsSound(payload, *header, /*header_included=*/false)) {
    LOG_IF(WARNING, WITHIN_STRANGER_LOG_RATE()) << "Revived packet does not parse.";
    // Dropped without RaiseError, so the visitor hears of no failure beyond the earlier
    // OnRevivedPacket.
    return false;
  }
  if (!visitor_->OnPacketHeader(*header)) return true;
  if (payload.size() > kMaxPacketSize) {
    return RaiseError(QUIC_PACKET_TOO_LARGE, "Revived packet too large.");
  }

  QuicDataReader reader(payload);
  if (!ProcessFrameData(&reader, *header)) return FrameDataFailed();
  visitor_->OnPacketComplete();
  return true;
}

}  // namespace net
