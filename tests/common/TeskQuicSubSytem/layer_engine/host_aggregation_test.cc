#include <gtest/gtest.h>

#include <string>

#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_host_aggregation.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/parameters.h"

namespace test {
namespace {

class SilentSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}
};

// A back gateway reads the host id of a link in network byte order.
TEST(HostAggregationTest, LinksAreNamedAsABackGatewayReadsThem) {
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(1), 0x0100000000000000u);
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(LinkHostId(1, 1)), 0x0100001000000000u);
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(LinkHostId(0x01020304, 7)),
            0x0403027100000000u);
}

// The request names eight links at most, one direction entry each.
TEST(HostAggregationDeathTest, CountsThatDoNotFitTheRequestStopTheProcess) {
  struct Case {
    int downlink;
    int uplink;
  };
  for (const Case c : {Case{-1, 3}, Case{3, -1}, Case{8, 0}, Case{4, 4}}) {
    EXPECT_DEATH(
        {
          AppServer_DlSlaveCnt.set(c.downlink);
          AppServer_UlSlaveCnt.set(c.uplink);
          SilentSystem system;
          TeskClientLayerOneEngine engine(&system);
          LayerOneHostAggregation aggregation(1, {}, {.host_id = 1}, &engine);
          aggregation.Start({});
        },
        "Check failed: downlink_count_ >= 0")
        << c.downlink << " and " << c.uplink;
  }
}

}  // namespace
}  // namespace test
