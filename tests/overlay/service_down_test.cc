// Stories, through the five programs at their default settings, of a device whose connects and
// datagrams reach a service of its app server that is down, beside a live service on the same
// connection.

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/overlay/overlay_test.h"
#include "support/wait.h"

namespace test {
namespace {

// What the app server's layer-2 connection of the device holds, as it says on SIGUSR2.
struct Held {
  uint64_t held = 0;
  uint64_t most_held = 0;
  uint64_t limit = 0;
  uint64_t records = 0;
  uint64_t most_records = 0;
  uint64_t total = 0;
  uint64_t dropped = 0;
};

// The connection's window at the defaults; a stream's bytes beyond it wait on the device.
constexpr uint64_t kWindow = 16 * 1024;
constexpr char kHeldLine[] = "held ";

enum class Turn {
  kComesUp,
  // The service's sockets open and close at once before it starts for good.
  kFlashesFirst,
  // The app server is killed and started again while all that waits, and the device sends again.
  kAppServerRestarts,
  // The device is killed and started again while all that waits, and sends the same again.
  kDeviceRestarts,
  // The service stays down until the closes of the streams that could not send all they held
  // have run out, which resets them.
  kClosesRunOut,
};

struct Row {
  const char* name;
  int waiting;       // Stream sockets to the service that is down,
  int bytes;         // each sending this much,
  int ended;         // the first of them closing after their send.
  int datagrams;     // Datagrams of kDatagramBytes to its datagram port.
  const char* more;  // Parameters of both ends beyond the defaults.
  Turn turn;
  int refused = 0;  // The last streams, past the connection's records that may wait.
};

// Names the row in the test's name.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

constexpr int kDatagramBytes = 1000;
constexpr int kDatagramPatience = 5;
// What a waiting stream may hold for certain, whatever the window, is about two small writes for
// each stream that the device may open; 256 streams of 1,000 bytes pass it, and past it some of
// them are refused, each with a reset.
constexpr int kSmall = 400;
constexpr char kNoFetch[] = "param.system:fetch_tcp=0\n";

class ServiceDownOverlay : public OverlayTest, public testing::WithParamInterface<Row> {
 protected:
  const uint16_t late_port_ = FreePort();

  std::optional<Held> HeldNow() {
    ChildProcess& server = Process(kAppServer);
    const int answers = Count(server.Output(), kHeldLine);
    server.Signal(SIGUSR2);
    if (!WaitUntil([&] { return Count(server.Output(), kHeldLine) > answers; })) return {};
    const std::string output = server.Output();
    const std::string line = output.substr(output.rfind(kHeldLine));
    Held held;
    if (std::sscanf(line.c_str(),
                    "held %lu most %lu limit %lu records %lu most %lu total %lu dropped %lu",
                    &held.held, &held.most_held, &held.limit, &held.records, &held.most_records,
                    &held.total, &held.dropped) != 7) {
      return {};
    }
    return held;
  }

  // What the device's sends to the service that is down leave on the app server's connection, at
  // the least: every waiting stream's bytes up to the window, and every datagram.
  static uint64_t PayloadOf(const Row& row) {
    return static_cast<uint64_t>(row.waiting - row.refused) *
               std::min<uint64_t>(row.bytes, kWindow) +
           static_cast<uint64_t>(row.datagrams) * kDatagramBytes;
  }

  // Waits until the app server's connection holds what the device sent to the service that is
  // down: every waiting stream's bytes up to the window, and a record for each.
  std::optional<Held> WhenAllWaits(const Row& row, uint64_t records) {
    const uint64_t payload = PayloadOf(row);
    std::optional<Held> held;
    const bool arrived = WaitUntil(
        [&] {
          held = HeldNow();
          return held && held->held >= payload && held->records >= records;
        },
        kSlowPatience);
    if (!arrived) {
      ADD_FAILURE() << "waiting for " << payload << " bytes in " << records << " records; held "
                    << (held ? held->held : 0) << " in " << (held ? held->records : 0);
      return {};
    }
    return held;
  }

  std::string WriteParameters(const std::string& lines) {
    WriteFile(File("overlay.params"), lines);
    return "--parameters=" + File("overlay.params");
  }
};

int NumberAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + before.size());
}

TEST_P(ServiceDownOverlay, TheLiveServiceAnswersAtOnceAndTheServiceThatComesUpTakesWhatWaited) {
  const Row& row = GetParam();
  const bool restarts = row.turn == Turn::kAppServerRestarts;
  std::vector<std::string> server_switches{"--late-port=" + std::to_string(late_port_)};
  std::vector<std::string> device_switches{"--late-port=" + std::to_string(late_port_),
                                           "--waiting=" + std::to_string(row.waiting),
                                           "--bytes=" + std::to_string(row.bytes),
                                           "--ended=" + std::to_string(row.ended),
                                           "--datagrams=" + std::to_string(row.datagrams),
                                           "--datagram-bytes=" + std::to_string(kDatagramBytes)};
  if (*row.more != '\0') {
    const std::string parameters = WriteParameters(row.more);
    server_switches.push_back(parameters);
    device_switches.push_back(parameters);
  }
  if (row.turn == Turn::kFlashesFirst) {
    server_switches.push_back("--flash=1");
    // Datagrams that the socket which closed at once took are lost, as for any socket that
    // closes; the device need not wait long for their echoes.
    device_switches.push_back("--datagram-patience=" + std::to_string(kDatagramPatience));
  }
  if (restarts) device_switches.push_back("--again=1");
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartLateServiceAppServer(server_switches));
  StartWaitingDevice(device_switches);
  ASSERT_TRUE(DeviceSays("waiting sent")) << Output(kDevice);

  const int open = row.waiting - row.ended;
  const uint64_t records = row.waiting - row.refused + (row.datagrams > 0 ? 1 : 0);
  const std::optional<Held> waiting = WhenAllWaits(row, records);
  ASSERT_TRUE(waiting) << Output(kAppServer) << Output(kDevice);
  std::printf("[ %s ] waiting: held %lu of %lu (most %lu), %lu records, process total %lu\n",
              row.name, waiting->held, waiting->limit, waiting->most_held, waiting->records,
              waiting->total);
  EXPECT_LE(waiting->most_held, waiting->limit);
  EXPECT_EQ(waiting->records, records);
  EXPECT_EQ(waiting->dropped, static_cast<uint64_t>(row.refused));

  // The app server forgets what the device's old connection left waiting when the new one comes,
  // and holds what the new one sends as it held the old.
  if (row.turn == Turn::kDeviceRestarts) {
    ASSERT_TRUE(Restart(kDevice));
    ASSERT_TRUE(DeviceSays("waiting sent")) << Output(kDevice);
    const std::optional<Held> again = WhenAllWaits(row, records);
    ASSERT_TRUE(again) << Output(kAppServer) << Output(kDevice);
    std::printf(
        "[ %s ] after the device's restart: held %lu of %lu, %lu records, process total %lu\n",
        row.name, again->held, again->limit, again->records, again->total);
    EXPECT_EQ(again->records, records);
    // What the old connection left would add its whole payload again; what one connection's
    // payload costs beyond itself differs with the allocator and the moment of the sample.
    EXPECT_LT(again->held, 2 * PayloadOf(row));
    EXPECT_LT(again->total, 2 * PayloadOf(row));
  }

  // With the app server's restart the device learns that its connection is gone from its first
  // request, which the live service's request is; that request and what waited fail, and the
  // device's next sends wait on its new connection.
  if (restarts) {
    ASSERT_TRUE(Restart(kAppServer));
  }
  Process(kDevice).Signal(SIGUSR1);
  ASSERT_TRUE(DeviceSays("live echo")) << Output(kDevice);
  ASSERT_EQ(Count(Output(kDevice), "live echo in "), 1) << Output(kDevice);
  std::printf("[ %s ] live echo in %d ms\n", row.name,
              NumberAfter(Output(kDevice), "live echo in "));
  if (restarts) {
    ASSERT_TRUE(DeviceSays("waiting sent again")) << Output(kDevice);
    const std::optional<Held> again = WhenAllWaits(row, records);
    ASSERT_TRUE(again) << Output(kAppServer) << Output(kDevice);
    EXPECT_LE(again->most_held, again->limit);
  } else {
    EXPECT_EQ(NumberAfter(Output(kDevice), " ms after "), 0) << Output(kDevice);
  }

  // A close that runs out resets its stream as cancelled, and the app server drops its record and
  // what it held, rather than keep it waiting or hand the service part of it with an end.
  const bool closes_run_out = row.turn == Turn::kClosesRunOut;
  if (closes_run_out) {
    // What the open streams hold, against the most that all held together.
    const auto only_the_open_held = [&](const Held& held) {
      return held.held * row.waiting * 4 <= held.most_held * open * 5;
    };
    std::optional<Held> held;
    ASSERT_TRUE(WaitUntil(
        [&] {
          held = HeldNow();
          return held && held->records == records - row.ended && only_the_open_held(*held);
        },
        kSlowPatience))
        << "held " << (held ? held->held : 0) << " in " << (held ? held->records : 0)
        << " records\n"
        << Output(kAppServer) << Output(kDevice);
    std::printf("[ %s ] after the closes ran out: held %lu, %lu records\n", row.name, held->held,
                held->records);
  }

  if (row.turn == Turn::kFlashesFirst) {
    Process(kAppServer).Signal(SIGUSR1);
    ASSERT_TRUE(Process(kAppServer).WaitForOutput("late service opened and closed"));
  }
  Process(kAppServer).Signal(SIGUSR1);
  ASSERT_TRUE(Process(kAppServer).WaitForOutput("late service listening"));
  const std::string sends = restarts ? "again waiting " : "waiting ";
  ASSERT_TRUE(DeviceSays(sends + "datagrams echoed")) << Output(kDevice);
  const std::string said = Output(kDevice);
  std::printf("[ %s ] %s", row.name, said.substr(said.find("waiting streams echoed")).c_str());
  // No socket waited out its patience: each was served or refused.
  EXPECT_EQ(Count(said, "Resource temporarily unavailable"), 0) << said;

  const std::string whole = "late stream took " + std::to_string(row.bytes) + " bytes and its end";
  if (row.turn == Turn::kFlashesFirst) {
    // What the listener that closed at once had taken from the queue went with it: an open
    // socket is told, as by any listener that closes with connections unaccepted, and one that
    // closed already loses what it sent, all of it. The rest reached the service that came up.
    const int echoed = NumberAfter(said, "waiting streams echoed ");
    EXPECT_EQ(echoed + CountLines(said, "waiting stream ", " failed: "), open) << said;
    EXPECT_TRUE(WaitUntil([&] { return Count(Output(kAppServer), whole) >= echoed; }));
    EXPECT_EQ(Count(Output(kAppServer), "late stream took "), Count(Output(kAppServer), whole))
        << Output(kAppServer);
    std::printf("[ %s ] the service took %d of %d streams and %d of %d datagrams\n", row.name,
                Count(Output(kAppServer), whole), row.waiting,
                Count(Output(kAppServer), "late datagram of "), row.datagrams);
    Process(kDevice).Signal(SIGUSR2);
    EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
    return;
  }

  // What the device sent to the service that came up, on the connection that it reached: every
  // stream that stayed open echoed, those that closed and then the others reached it with all
  // their bytes and their end, and every datagram arrived once.
  EXPECT_EQ(NumberAfter(said, sends + "streams echoed "), open - row.refused) << said;
  EXPECT_EQ(NumberAfter(said, sends + "datagrams echoed "), row.datagrams) << said;
  const int taken = row.waiting - row.refused - (closes_run_out ? row.ended : 0);
  EXPECT_TRUE(WaitUntil([&] { return Count(Output(kAppServer), whole) == taken; }))
      << Output(kAppServer);
  Process(kDevice).Signal(SIGUSR2);
  EXPECT_EQ(Process(kDevice).Wait(), 0) << Output(kDevice);
  EXPECT_EQ(Count(Output(kAppServer), "late datagram of " + std::to_string(kDatagramBytes)),
            row.datagrams)
      << Output(kAppServer);
  const std::optional<Held> after = HeldNow();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dropped, static_cast<uint64_t>(row.refused));
  // Nothing reached the service in part.
  EXPECT_EQ(Count(Output(kAppServer), "late stream took "), taken) << Output(kAppServer);
  if (!restarts) {
    // Past the records that may wait, a connect is refused, and its socket hears of it.
    EXPECT_EQ(CountLines(said, "waiting stream ", " failed: "), row.refused) << said;
    if (row.refused > 0) {
      std::printf("[ %s ] refused %d: %d sends failed, %d reads met an end\n", row.name,
                  row.refused, CountLines(said, " failed: ", "send: "),
                  CountLines(said, " failed: ", "the stream ended"));
    }
    return;
  }
  // The restarted app server knew nothing of what waited before: every stream of it that was
  // still open failed at once on the device, and the new service got nothing of it.
  EXPECT_EQ(NumberAfter(said, "\nwaiting streams echoed "), 0) << said;
  EXPECT_EQ(CountLines(said, "waiting stream ", " failed: "), open) << said;
  EXPECT_EQ(Count(said, "again waiting stream "), 0) << said;
}

// The figures of a service that is down as they stalled the whole connection before: one stream
// past the window, a few that pass it together, many small ones, and datagrams; without
// fetch-ahead; up to the records that may wait and past them; a listener that closes at once; a
// restart of either end; and closes that run out while their connects wait.
INSTANTIATE_TEST_SUITE_P(
    AtTheDefaults, ServiceDownOverlay,
    testing::Values(Row{"OneStreamPastTheWindow", 1, 17'000, 0, 0, "", Turn::kComesUp},
                    Row{"FewStreamsPastTheWindow", 4, 4'500, 2, 20, "", Turn::kComesUp},
                    Row{"ManySmallStreams", 20, 1'000, 10, 20, "", Turn::kComesUp},
                    Row{"OneStreamWithoutFetchAhead", 1, 17'000, 0, 0, kNoFetch, Turn::kComesUp},
                    Row{"FewStreamsWithoutFetchAhead", 4, 4'500, 2, 20, kNoFetch, Turn::kComesUp},
                    Row{"UpToTheRecordsThatMayWait", 255, kSmall, 100, 20, "", Turn::kComesUp},
                    Row{"PastTheRecordsThatMayWait", 300, kSmall, 0, 0, "", Turn::kComesUp, 44},
                    Row{"AListenerThatClosesAtOnce", 4, 4'500, 2, 20, "", Turn::kFlashesFirst},
                    Row{"AppServerRestarts", 4, 4'500, 2, 20, "", Turn::kAppServerRestarts},
                    Row{"DeviceRestarts", 4, 4'500, 2, 20, "", Turn::kDeviceRestarts},
                    Row{"ClosesPastTheWindowRunOut", 3, 17'000, 2, 0, "", Turn::kClosesRunOut}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
