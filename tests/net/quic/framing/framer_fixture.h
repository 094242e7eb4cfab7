/*
 * Gives the framing tests a framer that reports back to the test object itself, which is both its
 * visitor and its entropy calculator. Build turns frames into plaintext bytes, and Process feeds
 * in a datagram whose callbacks fill the record members that tests then compare. The accept flags
 * and on_decrypted_ let a test steer what the callbacks answer or do in the middle of a packet.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "net/quic/framing/quic_framer.h"
#include "net/quic/recovery/quic_received_entropy_hash_calculator_interface.h"
#include "support/hex.h"

namespace net {

// A server's framer, and a record of what it reported of the last packet.
class FramerTest : public testing::Test,
                   public QuicFramerVisitorInterface,
                   public QuicReceivedEntropyHashCalculatorInterface {
 protected:
  static constexpr QuicConnectionId kId = 0x0102030405060708;
  static constexpr QuicTime kCreation = QuicTime::Zero() + QuicTime::Delta::FromSeconds(1);
  // Header() on the wire: flags, connection id, packet number and private flags.
  static constexpr size_t kHeaderSize = 11;

  FramerTest() { Restart(IS_SERVER); }

  // Replaces the framer, so its version, keys, connection id and last packet number start afresh.
  // The new one has to be given its visitor and calculator again. The accept flags and the
  // recorded members of the fixture keep their values.
  void Restart(Perspective perspective) {
    framer_.emplace(QuicSupportedVersions(), kCreation, perspective);
    framer_->set_visitor(this);
    framer_->set_received_entropy_calculator(this);
  }

  static QuicPacketHeader Header(QuicPacketNumber number = 9,
                                 QuicPacketNumberLength length = PACKET_1BYTE_PACKET_NUMBER) {
    QuicPacketHeader header;
    header.public_header.connection_id = kId;
    header.public_header.packet_number_length = length;
    header.packet_number = number;
    return header;
  }

  // The unprotected packet, or nothing if it cannot be built.
  std::string Build(const QuicPacketHeader& header, const QuicFrames& frames,
                    size_t room = kMaxPacketSize) {
    // The buffer has exactly the room the framer is told of. The packet's bytes lie in it, so they
    // are copied into a string before it goes away.
    std::vector<char> buffer(room);
    const auto packet = framer_->BuildDataPacket(header, frames, buffer.data(), room, &view_);
    return packet ? std::string(packet->AsStringPiece()) : "";
  }

  // The framer reads from an exact heap copy, so that a sanitizer sees any overrun.
  bool Process(std::string_view datagram) {
    // Clears the parts that grow or count. The last header, ack, reset and opened_by_ stay, so
    // after a failed packet they may still describe an earlier one.
    frames_.clear();
    log_.clear();
    complete_ = false;
    errors_ = 0;
    return framer_->ProcessPacket(QuicEncryptedPacket(datagram.data(), datagram.size()).Clone());
  }

  // A datagram under the null protection.
  static std::string NullProtected(std::string_view header_hex, QuicPacketNumber number,
                                   std::string_view plaintext) {
    // The low eight of the twelve bytes hold the full packet number, low byte first, even where
    // the header carries a shortened one. For 400001 = 0x61a81 they begin 81 1a 06.
    std::string prefix(12, '\0');
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>(number >> 8 * i);
    return test::FromHex(header_hex) + prefix + std::string(plaintext);
  }

  // Delivers frames in a packet with Header().
  bool ProcessFrames(std::string_view frames) {
    // The number in the header and the one in the protection must agree, here both 9. The zero
    // byte in front of the frames is the private flags.
    return Process(NullProtected("0c 0807060504030201 09", 9, '\0' + std::string(frames)));
  }

  static std::string Text(const auto& value) { return (std::ostringstream() << value).str(); }

  void OnError(QuicFramer*) override { ++errors_; }
  bool OnProtocolVersionMismatch(QuicVersion version) override {
    log_ += "mismatch " + QuicVersionToString(version);
    // A supported version is adopted, so the comparison below lets the packet go on. An
    // unsupported one leaves the framer's version alone and the answer is false.
    if (framer_->IsSupportedVersion(version)) framer_->set_version(version);
    return framer_->version() == version;
  }
  void OnPacket() override {}
  void OnPublicResetPacket(const QuicPublicResetPacket& packet) override { reset_ = packet; }
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) override {
    log_ += QuicVersionVectorToString(packet.versions);
  }
  void OnRevivedPacket() override { log_ += "revived"; }
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const QuicPacketHeader& header) override {
    header_ = header;
    return true;
  }
  void OnDecryptedPacket(EncryptionLevel level, bool by_alternative) override {
    opened_by_ = {level, by_alternative};
    // Runs while the framer is still inside ProcessPacket, so a test can change decrypters in the
    // middle of a packet.
    if (on_decrypted_) on_decrypted_();
  }
  bool OnPacketHeader(const QuicPacketHeader& header) override {
    header_ = header;
    // The header is recorded even when it is refused. A refusal stops the packet without raising
    // an error.
    return accept_header_;
  }
  void OnFecProtectedPayload(std::string_view payload) override {
    log_ += "protected " + test::ToHex(payload);
  }
  void OnFecData(const QuicFecData& fec) override {
    log_ += "fec " + Text(fec.fec_group) + " " + test::ToHex(fec.redundancy);
  }
  void OnPacketComplete() override { complete_ = true; }

  bool OnAckFrame(const QuicAckFrame& f) override {
    ack_ = f;
    return Record(f);
  }
  bool OnStreamFrame(const QuicStreamFrame& f) override { return Record(f); }
  bool OnStopWaitingFrame(const QuicStopWaitingFrame& f) override { return Record(f); }
  bool OnPingFrame(const QuicPingFrame& f) override { return Record(f); }
  bool OnRstStreamFrame(const QuicRstStreamFrame& f) override { return Record(f); }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& f) override { return Record(f); }
  bool OnGoAwayFrame(const QuicGoAwayFrame& f) override { return Record(f); }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& f) override { return Record(f); }
  bool OnBlockedFrame(const QuicBlockedFrame& f) override { return Record(f); }

  bool Record(const auto& frame) {
    // Wrapped in a QuicFrame so that the text has the same form as the expected
    // Text(QuicFrame(...)). The frame is recorded before accept_frames_ can end the reading.
    if (record_frames_) frames_.push_back(Text(QuicFrame(&frame)));
    return accept_frames_;
  }

  QuicPacketEntropyHash EntropyHash(QuicPacketNumber number) const override {
    // A simple stand-alone rule that tests can predict: packet 511 gives 255.
    return number & 0xFF;
  }

  std::optional<QuicFramer> framer_;
  bool accept_header_ = true;
  bool accept_frames_ = true;
  bool record_frames_ = true;
  std::function<void()> on_decrypted_;

  std::optional<QuicPacketView> view_;
  QuicPacketHeader header_;
  std::pair<EncryptionLevel, bool> opened_by_;
  std::vector<std::string> frames_;
  QuicAckFrame ack_;
  QuicPublicResetPacket reset_;
  std::string log_;
  bool complete_ = false;
  int errors_ = 0;
};

}  // namespace net
