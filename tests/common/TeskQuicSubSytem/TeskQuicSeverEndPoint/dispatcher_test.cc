#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/dispatcher_owner.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_dispatcher.h"
#include "first_packet.h"
#include "net/quic/quic_config.h"
#include "support/quic/simulated_link.h"

namespace net {
namespace {

using test::FirstPacket;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint64_t kId = 0x105'00000000;

class Dispatcher : public testing::Test, public DispatcherOwner {
 protected:
  bool Admits(const std::string& datagram, uint16_t client_port = 4000) {
    const size_t before = admitted_.size();
    dispatcher_.ProcessPacket({{127, 0, 0, 1}, 443}, {{127, 0, 0, 2}, client_port},
                              QuicEncryptedPacket(datagram.data(), datagram.size()));
    EXPECT_EQ(admitted_.size() - before, dispatcher_.dispatched() ? 1u : 0u);
    return dispatcher_.dispatched();
  }

  int GetLayer() const override { return layer_; }
  void HanderNewConnection(const IPEndPoint&, const IPEndPoint&,
                           QuicEncryptedPacket packet) override {
    admitted_.push_back(std::move(packet));
  }
  void HanderConnectionUnkownPacket(const IPEndPoint&, const IPEndPoint&, uint64_t id) override {
    unknown_ids_.push_back(id);
  }
  void NotifyDispatcherError(QuicErrorCode error) override { errors_.push_back(error); }

  int layer_ = 1;
  std::vector<QuicEncryptedPacket> admitted_;
  std::vector<uint64_t> unknown_ids_;
  std::vector<QuicErrorCode> errors_;
  test::SimulatedLink helper_;
  QuicConfig config_;
  TeskQuicDispatcher dispatcher_{this, config_, nullptr, QuicSupportedVersions(), &helper_};
};

TEST_F(Dispatcher, AdmitsOnlyTheFirstPacketsOfAConnectionOrAHop) {
  for (const uint64_t number : {1, 100, 200'001, 200'030, 400'015}) {
    EXPECT_TRUE(Admits(FirstPacket(kId, number))) << number;
    EXPECT_EQ(admitted_.back().AsStringPiece(), FirstPacket(kId, number));
  }
  for (const uint64_t number : {0, 101, 200'000, 200'031, 399'999}) {
    EXPECT_FALSE(Admits(FirstPacket(kId, number))) << number;
  }
  EXPECT_THAT(unknown_ids_, IsEmpty());
}

TEST_F(Dispatcher, JudgesThePublicHeader) {
  EXPECT_TRUE(Admits(FirstPacket(kId, 1, 0x3D, "Q024")));
  EXPECT_TRUE(Admits(FirstPacket(kId, 1, 0x3D, "Q099"))) << "unknown version";
  EXPECT_FALSE(Admits(FirstPacket(kId, 1, 0x3C))) << "no version flag";
  EXPECT_FALSE(Admits(FirstPacket(kId, 1, 0x3E))) << "reset";
  EXPECT_FALSE(Admits(FirstPacket(kId, 1, 0x39))) << "4-byte id";
  EXPECT_FALSE(Admits(FirstPacket(0)));
  EXPECT_FALSE(Admits(FirstPacket(kId), /*client_port=*/0));
  EXPECT_THAT(errors_, IsEmpty());

  EXPECT_FALSE(Admits(FirstPacket(kId).substr(0, 11))) << "cut in the version";
  EXPECT_THAT(errors_, ElementsAre(QUIC_INVALID_PACKET_HEADER));
}

TEST_F(Dispatcher, NoFlagsOrLengthTakeItPastTheHeaders) {
  for (int flags = 0; flags < 256; ++flags) {
    for (const char* version : {"Q025", "junk"}) {
      const std::string datagram = FirstPacket(kId, 1, flags, version);
      for (size_t length = 0; length <= datagram.size(); ++length) {
        EXPECT_TRUE(!Admits(datagram.substr(0, length)) || (flags & 0x0F) == 0x0D) << flags;
      }
    }
  }
}

TEST_F(Dispatcher, LayerTwoReportsAnUnknownIdOnceWhileItRemembersIt) {
  layer_ = 2;
  for (const uint64_t number : {500, 501, 502}) Admits(FirstPacket(kId, number));
  EXPECT_THAT(unknown_ids_, ElementsAre(kId));

  for (size_t i = 1; i <= TeskQuicDispatcher::kMaxReportedIds; ++i) {
    Admits(FirstPacket(kId + i, 500));
  }
  unknown_ids_.clear();
  Admits(FirstPacket(kId + 1, 501));
  Admits(FirstPacket(kId, 503));
  EXPECT_THAT(unknown_ids_, ElementsAre(kId));
}

}  // namespace
}  // namespace net
