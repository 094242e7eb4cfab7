// The bytes on the link, and what becomes of them when it is slow or breaks.

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/bind.h"
#include "base/synchronization/waitable_event.h"

#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/relay/relay_fixture.h"
#include "common/TeskQuicSubSytem/relay/relay_packet_sequence.h"
#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"
#include "common/util/parameters.h"
#include "common/util/relay_settings.h"
#include "service/statistic/counters.h"

#ifdef FENROW_SANITIZED
// The sanitizers' runtimes have it; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace test {
namespace {

// The bytes that the process's allocator has handed out and not taken back. The sanitizers keep an
// allocator of their own, which counts for itself.
size_t AllocatedBytes() {
#ifdef FENROW_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

using namespace relay_type;
using RelayPacketFormat::RelayPacketSequence;
using testing::Contains;
using testing::ElementsAre;

class Reassembler final : public RelayPacketProcess {
 public:
  void Feed(std::string_view bytes) {
    auto buffer = iov_node::Allocate(bytes.size());
    buffer->length = bytes.copy(buffer->buffer, bytes.size());
    sequence_.put_data_in(std::move(buffer));
    while (sequence_.doParse(0)) {
    }
  }

  bool ProcessAndForwardPacket(TcpRelayPacket* message, int) override {
    messages.emplace_back(base::AsChars(message->bytes()));
    return true;
  }

  std::vector<std::string> messages;

 private:
  RelayPacketSequence sequence_{this};
};

TEST(RelayReassembly, GivesTheSameMessagesWhereverTheStreamIsCut) {
  const std::vector<std::string> messages = {FromHex("01 14 0000"), RelayStream(1, 2, "stream"),
                                             FromHex("07 ff 0001 aa"), RelayQueryAnswer(1, 2, {}),
                                             FromHex("01 14 0000")};
  std::string stream;
  for (const std::string& message : messages) stream += message;

  Reassembler bytewise;
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    Reassembler halves;
    halves.Feed(stream.substr(0, cut));
    halves.Feed(stream.substr(cut));
    EXPECT_EQ(halves.messages, messages) << cut;
    bytewise.Feed(stream.substr(cut, 1));
  }
  EXPECT_EQ(bytewise.messages, messages);
}

TEST(RelayReassembly, LogsButDeliversBodiesAboveTwoThousandBytes) {
  LogCapture log;
  Reassembler reassembler;
  for (const size_t size : {2000, 2001, 65535}) {
    const std::string message = RelayFrame(kStream, std::string(size, 'x'));
    reassembler.Feed(message);
    EXPECT_TRUE(reassembler.messages.back() == message) << size;
  }
  EXPECT_THAT(log.messages(),
              ElementsAre("warning:RelayPacket Sequence data length overflow:2001",
                          "warning:RelayPacket Sequence data length overflow:65535"));
}

class RelayLink : public RelayFixture {
 protected:
  static uint64_t Counter(CounterIndex index) {
    uint64_t value = 0;
    get_counter(index, &value, sizeof(value));
    return value;
  }

  static bool StatusBecomes(uint64_t status) {
    return WaitUntil([&] { return Counter(RelayConnectionStatus) == status; });
  }

  // Messages from `source` that carry their number, again and again.
  static std::string Numbered(uint32_t number, size_t words) {
    std::string data;
    for (const std::string word = RelayWord(number); words > 0; --words) data += word;
    return data;
  }

  void SendNumbered(uint32_t source, uint32_t number, size_t words) {
    const std::string data = Numbered(number, words);
    link_->sendStream(source, 0x999, data.data(), data.size());
  }

  // The requests of the first protocol thread's hosts toward a relay that reads nothing hold at
  // most `most` messages, each charged to that thread; then the relay reads all.
  void ExpectKeyRequestsHeldThenWritten(size_t most) {
    Flush(TeskRelayCtrl::GetCtrlThreadMain());
    EXPECT_LE(
        RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] { return ctrl_->own_messages_waiting(); }),
        most);
    EXPECT_LE(RunOn(loops_[0], [&] { return ctrl_->CurrentSendBacklog(); }),
              most * RelaySendQueue::OwnCostOf(4 + 160));
    relay_.LimitReading(std::nullopt);
    ASSERT_TRUE(relay_.WaitFor(kStream, kFillCount));
    Settle();
  }

  // More than the socket buffers of both ends hold, in messages that do not divide them. What
  // other threads queue then waits: the link's socket is full, and the relay's too, which would
  // otherwise open its window a little at a time and let other threads' records take their turns
  // on what it opens.
  //
  // The write that found the socket full did so while some of what it had taken was still in
  // flight. The acks that follow free room in the socket, too little for it to tell the writer,
  // and the next write takes it, whatever waits then: the records of any thread that came before
  // the writer ran. So the last few records go one a task, each once nothing is in flight, until a
  // write takes nothing more.
  void FillTheSocket(uint32_t source, int loop = 0) {
    constexpr uint32_t kOneByOne = 8;
    relay_.LimitReading(0);
    uint32_t next = 0;
    const auto send = [&](uint32_t until) {
      RunOn(loops_[loop], [&] {
        for (; next < until; ++next) SendNumbered(source, next, kFillWords);
      });
      Flush(loops_[loop]);
      // The writer that the records' list posted has run.
      Flush(TeskRelayCtrl::GetCtrlThreadMain());
    };
    const auto settled = [&] {
      std::optional<int> unsent;
      EXPECT_TRUE(WaitUntil([&] {
        unsent = RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&]() -> std::optional<int> {
          if (!ctrl_->socket_full()) return std::nullopt;
          return SettledUnsent(ctrl_->GetFd());
        });
        return unsent.has_value();
      }));
      return unsent.value_or(-1);
    };
    send(kFillCount - kOneByOne);
    for (int unsent = settled(), before = -1; unsent != before; unsent = settled()) {
      ASSERT_GE(unsent, 0) << "the link's socket did not fill";
      ASSERT_LT(next, kFillCount) << "the link's socket still takes records";
      before = unsent;
      send(next + 1);
    }
    send(kFillCount);
    ASSERT_GE(settled(), 0) << "the link's socket did not fill";
  }

  // Even a full socket takes a few kilobytes now and then, which the threads share by their turns;
  // what must not move at all waits while the relay thread is kept busy, until the holder goes.
  class RelayThreadHold {
   public:
    RelayThreadHold() {
      TeskRelayCtrl::GetCtrlThreadMain()->PostTask(FROM_HERE, [held = held_, released = released_] {
        held->count_down();
        released->wait();
      });
      held_->wait();
    }
    RelayThreadHold(const RelayThreadHold&) = delete;
    RelayThreadHold& operator=(const RelayThreadHold&) = delete;
    ~RelayThreadHold() { released_->count_down(); }

   private:
    std::shared_ptr<std::latch> held_ = std::make_shared<std::latch>(1);
    std::shared_ptr<std::latch> released_ = std::make_shared<std::latch>(1);
  };

  // The bytes that the link's socket holds for the relay, once the relay's end has no room left
  // and nothing is in flight, so that no ack can free room any more; else nothing.
  static std::optional<int> SettledUnsent(int fd) {
    tcp_info info{};
    socklen_t length = sizeof(info);
    int unsent = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_snd_wnd != 0 ||
        info.tcpi_unacked != 0 || ioctl(fd, SIOCOUTQ, &unsent) != 0) {
      return std::nullopt;
    }
    return unsent;
  }

  // Clients' control indications for host 2, in tasks of ten, as stream reads would queue them.
  void SendIndications(int loop, uint32_t sender, int count) {
    for (int first = 0; first < count; first += 10) {
      RunOn(loops_[loop], [&] {
        for (int i = first; i < std::min(first + 10, count); ++i) {
          const std::string data = RelayWord(i);
          link_->sendL1Msg(
              PACKET_GW_CTRL_INDICATION,
              L1Socket::PacketParseData{static_cast<uint16_t>(9 + data.size()), 2, sender, 0x44,
                                        static_cast<uint16_t>(data.size()), data.data()});
        }
      });
    }
  }

  // Where the first message of the type for the host is among all that the relay received.
  std::optional<size_t> PlaceOf(uint8_t type, uint32_t host, size_t nth = 0) {
    const std::vector<RelayMessage> received = relay_.Received();
    for (size_t place = 0; place < received.size(); ++place) {
      if (received[place].type() == type && received[place].host() == host && nth-- == 0) {
        return place;
      }
    }
    return std::nullopt;
  }

  static constexpr uint32_t kFillCount = 200;
  static constexpr size_t kFillWords = 15'013;
};

TEST_F(RelayLink, WritesEveryMessageByteForByte) {
  tesk_relay_keepalive_interval = 1;
  Start();
  FakeConnection& connection = Query(0x105);
  RunOn(loops_[0], [&] {
    handle_->StartHostRegisterRequest(0x105);
    link_->sendL1Msg(PACKET_GW_UPDATE_SEND_HOP_REQ, UpdateHopReq{0x105, 0x0102030405060708});
    link_->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{0x105, 600'000});
    handle_->StartAddNewKeyRequest(0x105, 7, 2, 3, "tk-", "aut-");
    handle_->StartSetCurrentKeyRequest(0x105);
    std::string user_data = "hi";
    link_->sendL1Msg(PACKET_GW_CTRL_INDICATION,
                     L1Socket::PacketParseData{11, 2, 0x105, 0x44, 2, user_data.data()});
    user_data = "no";
    link_->sendL1Msg(PACKET_GW_CTRL_INDICATION, L1Socket::PacketParseData{9, 2, 0x105, 0x45});
    link_->sendStream(0x105, 2, "abc", 3);
    link_->sendDatagram(0x105, 2, "d", 1);
    link_->sendDatagram(0x105, 2, "e", 1);
    ctrl_->SendRelayNotifyMsgData(
        base::AsBytes(FromHex("05010000 02000000 16000000 0301 0200 aabb 0400 0000")));
  });
  Delete(connection);
  ASSERT_TRUE(relay_.WaitFor(kUnregister) && relay_.WaitFor(kNotify) && relay_.WaitFor(kPing));

  std::vector<std::string> sent;
  for (const RelayMessage& message : relay_.Received()) sent.push_back(ToHex(message.bytes));
  EXPECT_EQ(sent[0], "012900ff0101010102" + ToHex(std::string(37, 1) + std::string(213, 0)));
  for (const std::string& expected : std::vector<std::string>{
           "01000008 00000105 a1b2c3d4",
           "01020008 00000105 00000000",
           "01210010 00000105 00000000 0102030405060708",
           "01230010 00000105 00000000 00000000000927c0",
           "01250095 00000105 00000007" + std::string(256, '0') + "00000002 00000003 746b 617574",
           "01270008 00000105 00000000",
           "0116000b 00000002 00000105 44 6869",
           "01160009 00000002 00000105 45",
           "0106000b 00000002 00000105 616263",
           "0107000d 00000002 00000105 01000000 64",
           "0107000d 00000002 00000105 02000000 65",
           "012d0016 00000105 00000002 00000016 0103 0002 aabb 0004 0000",
           "02040008 00000105 01000000",
           "01130000",
       }) {
    EXPECT_THAT(sent, Contains(ToHex(FromHex(expected))));
  }
}

TEST_F(RelayLink, SendsOnlyConsistentNotificationsAndOnlyToARelayThatTakesThem) {
  Start();
  const auto notify = [&](std::string_view hex) {
    RunOn(TeskRelayCtrl::GetCtrlThreadMain(),
          [&] { ctrl_->SendRelayNotifyMsgData(base::AsBytes(FromHex(hex))); });
    Settle();
    return relay_.Count(kNotify);
  };
  for (const char* bad :
       {"05010000 00000000 0c", "05010000 00000000 ffff0000", "05010000 ffffffff 10000000 01000000",
        "05010000 01000000 11000000 0100 0200 aa", "05010000 01000000 11000000 0100 0000 aa"}) {
    EXPECT_EQ(notify(bad), 0u) << bad;
  }
  EXPECT_EQ(notify("05010000 00000000 0c000000"), 1u);

  relay_.Send(RelayFrame(kGatewayAnswer, std::string(259, 0)));
  Settle();
  EXPECT_EQ(notify("05010000 00000000 0c000000"), 1u);
}

TEST_F(RelayLink, DropsShortBodiesAndUnknownTypesAndStaysUp) {
  relay_.Drop(kRegister);
  Start();
  FakeConnection& connection = Register(0x105);
  const std::pair<uint8_t, size_t> kFixedSizes[] = {{1, 180}, {3, 12},  {6, 8},   {7, 12},
                                                    {17, 12}, {22, 9},  {34, 12}, {36, 12},
                                                    {38, 12}, {40, 12}, {42, 259}};
  for (const auto& [type, size] : kFixedSizes) {
    relay_.Send(RelayFrame(type, "") +
                RelayFrame(type, RelayWord(0x105) + std::string(size - 5, 0)));
  }
  relay_.Send(RelayFrame(5, "") + RelayFrame(12, "") + RelayFrame(45, "x"));
  Settle();

  EXPECT_EQ(container_->answers.size(), 0u);
  EXPECT_EQ(Status(0x105), HOST_STATUS_WAIT_RELAY);
  EXPECT_TRUE(RunOn(connection.loop, [&] { return connection.writes.empty(); }));
  EXPECT_EQ(log_.Count("unknown message handle"), 2);
  EXPECT_EQ(log_.Count("for message type TESK_RELAY_MSG_ECHO_REQ        "), 1);
  EXPECT_EQ(log_.Count("for message type unknown msg"), 1);
  EXPECT_EQ(relay_.accepted_links(), 1);
}

TEST_F(RelayLink, HandsOverListsOf128AndTheRestWhenTheTaskEnds) {
  Build();
  std::vector<int> queued_at_flush;
  int queued = 0;
  auto& queue =
      Immortal<RelaySendQueue>(container_, [&](uint32_t) { queued_at_flush.push_back(queued); });
  RunOn(loops_[0], [&] {
    while (++queued <= 300) queue.AddPacketInfoList({});
  });
  Flush(loops_[0]);
  EXPECT_THAT(queued_at_flush, ElementsAre(128, 256, 301));
}

// A record that a link's end cut short goes whole on the next link, once, and the bytes that the
// lost link took count for nothing: the next link takes up the turns where they stood before the
// record began. Here the first thread's long record had the turn, and the other thread's short
// ones wait behind it; charged twice, the long record would owe a turn for every 512 bytes that
// the lost link took, and hundreds of short records would pass it.
TEST_F(RelayLink, ARecordCutShortByTheLinksEndGoesWholeOnTheNextInTheTurnItHad) {
  Build();
  auto& queue = Immortal<RelaySendQueue>(container_, [](uint32_t) {});
  const auto record = [](char fill, size_t length) {
    RelayPacket packet{std::make_unique<uint8_t[]>(length), length};
    std::memset(packet.data.get(), fill, length);
    return packet;
  };
  constexpr size_t kLong = 60'000, kShort = 20, kShorts = 300;
  // The first thread claims the first slot, whose turn comes first.
  RunOn(loops_[0], [&] { queue.AddPacketInfoList(record('A', kLong)); });
  for (size_t i = 0; i < kShorts; ++i) {
    RunOn(loops_[1], [&] { queue.AddPacketInfoList(record('b', kShort)); });
  }
  Flush(loops_[0]);
  Flush(loops_[1]);

  const auto link = [](int send_buffer) {
    std::array<int, 2> ends{};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends.data()), 0);
    if (send_buffer) {
      EXPECT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer)), 0);
    }
    return ends;
  };
  const auto read_all = [](int fd, std::string& into) {
    char chunk[65'536];
    for (ssize_t got; (got = read(fd, chunk, sizeof(chunk))) > 0;) into.append(chunk, got);
  };
  RelaySendQueue::Tally tally;
  const std::array<int, 2> lost = link(4'096);
  ASSERT_EQ(queue.SendTcpOnCtrlThread(lost[0], tally), RelaySendQueue::SendResult::kBlocked);
  std::string cut;
  read_all(lost[1], cut);
  RecordProperty("taken_by_the_lost_link", std::to_string(cut.size()));
  // Well inside the long record, past several turns of the short ones.
  ASSERT_GE(cut.size(), 2'048u);
  ASSERT_LT(cut.size(), kLong);
  ASSERT_EQ(cut.find_first_not_of('A'), std::string::npos);
  close(lost[0]);
  close(lost[1]);
  queue.RewindPartialPacket();

  const std::array<int, 2> next = link(0);
  std::string carried;
  for (int write = 0; write < 16 && carried.size() < kLong + kShorts * kShort; ++write) {
    ASSERT_NE(queue.SendTcpOnCtrlThread(next[0], tally), RelaySendQueue::SendResult::kFailed);
    read_all(next[1], carried);
  }
  close(next[0]);
  close(next[1]);
  ASSERT_EQ(carried.size(), kLong + kShorts * kShort);
  EXPECT_EQ(std::ranges::count(carried, 'A'), static_cast<ptrdiff_t>(kLong));
  EXPECT_EQ(carried.find('b'), kLong)
      << "short records ahead of the cut one: " << carried.find('A') / kShort;
  for (base::MessageLoop* loop : {loops_[0], loops_[1]}) {
    EXPECT_EQ(RunOn(loop, [&] { return queue.CurrentBacklog(); }), 0u);
  }
}

TEST_F(RelayLink, KeepsEachThreadsOrderTowardsASlowRelay) {
  constexpr uint32_t kThreads = 24;
  constexpr uint32_t kMessages = 400;
  Start(FRONT_GATEWAY_MODE, kThreads);
  relay_.LimitReading(20'011);
  for (uint32_t source = 0; source < kThreads; ++source) {
    for (uint32_t first = 0; first < kMessages; first += 50) {
      loops_[source]->PostTask(FROM_HERE, [=, this] {
        for (uint32_t i = first; i < first + 50; ++i) SendNumbered(source, i, 1 + i);
      });
    }
  }
  ASSERT_TRUE(relay_.WaitFor(kStream, kThreads * kMessages));

  std::vector<uint32_t> next(kThreads);
  for (const RelayMessage& message : relay_.Received(kStream)) {
    const uint32_t number = next.at(message.source())++;
    ASSERT_TRUE(message.payload() == Numbered(number, 1 + number)) << number;
  }
}

TEST_F(RelayLink, AThreadWaitsForRoomPastTheHighWaterMarkUntilTheRelayHasTakenItBelowTheLowOne) {
  constexpr size_t kHighWater = 256 * 1024;
  constexpr size_t kLowWater = 64 * 1024;
  param_relay_backlog_high_water.set(kHighWater);
  param_relay_backlog_low_water.set(kLowWater);
  Start();
  auto& resumed = Immortal<Collector<size_t>>();  // The backlog as each waiter resumes.
  const base::Closure resume =
      base::Bind([](Collector<size_t>* backlogs,
                    TeskRelayCtrl* ctrl) { backlogs->Add(ctrl->CurrentSendBacklog()); },
                 base::Unretained(&resumed), base::Unretained(ctrl_));
  const auto wait_on = [&](int loop) {
    return RunOn(loops_[loop], [&] {
      const size_t backlog = ctrl_->CurrentSendBacklog();
      const bool wait = ctrl_->WaitForSendRoom(resume);
      EXPECT_EQ(wait, backlog > kHighWater) << backlog;
      return wait;
    });
  };

  RunOn(loops_[1], [&] { SendNumbered(2, 0, 1000); });
  EXPECT_FALSE(wait_on(1));
  FillTheSocket(1);
  EXPECT_TRUE(wait_on(0));
  EXPECT_FALSE(wait_on(1));
  // Once it waits, it waits whatever the backlog, until that is below the low-water mark.
  EXPECT_TRUE(RunOn(loops_[0], [&] { return ctrl_->WaitForSendRoom(resume); }));
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  Flush(loops_[0]);
  EXPECT_EQ(resumed.size(), 0u);

  relay_.LimitReading(std::nullopt);
  EXPECT_THAT(resumed.Await(2), ElementsAre(testing::Lt(kLowWater), testing::Lt(kLowWater)));
  ASSERT_TRUE(relay_.WaitFor(kStream, kFillCount + 1));
  uint32_t next = 0;
  for (const RelayMessage& message : relay_.Received(kStream)) {
    if (message.source() != 1) continue;
    ASSERT_EQ(message.Word(12), next++);
  }
  EXPECT_EQ(next, kFillCount);
  EXPECT_EQ(RunOn(loops_[0], [&] { return ctrl_->CurrentSendBacklog(); }), 0u);
}

// A record that is the only one of its task is handed over in a list of its own, and the list's
// block and room for further records are memory that the record holds until the link has taken it.
// Toward a relay that reads nothing, the backlog counts what the process really holds for records
// of one or a few a task, stream data and indications alike.
TEST_F(RelayLink, ABacklogOfFewRecordsATaskCountsWhatTheProcessHoldsForThem) {
  // Fewer lists in all than a thread's ring holds, so that each task's records stay in a list of
  // their own.
  constexpr int kTasks = 600;
  Start();
  FillTheSocket(0x777, 1);
  const std::string word = RelayWord(7);
  const auto indication = [&] {
    link_->sendL1Msg(
        PACKET_GW_CTRL_INDICATION,
        L1Socket::PacketParseData{static_cast<uint16_t>(9 + word.size()), 2, 0x778, 0x44,
                                  static_cast<uint16_t>(word.size()), word.data()});
  };
  const struct {
    const char* name;
    int records;  // Each task's.
    bool stream;  // Stream data, or indications.
  } kCases[] = {
      {"stream data, one a task", 1, true},
      {"indications, one a task", 1, false},
      {"stream data, 17 a task", 17, true},
  };
  for (const auto& c : kCases) {
    const RelayThreadHold hold;
    const size_t backlog = RunOn(loops_[0], [&] { return ctrl_->CurrentSendBacklog(); });
    const size_t heap = AllocatedBytes();
    for (int task = 0; task < kTasks; ++task) {
      RunOn(loops_[0], [&] {
        for (int i = 0; i < c.records; ++i) {
          if (c.stream) {
            SendNumbered(0x778, task, 1);
          } else {
            indication();
          }
        }
      });
    }
    Flush(loops_[0]);
    const size_t held = AllocatedBytes() - heap;
    const size_t counted = RunOn(loops_[0], [&] { return ctrl_->CurrentSendBacklog(); }) - backlog;
    EXPECT_GE(counted, held * 9 / 10) << c.name;
    EXPECT_LE(counted, held * 2) << c.name;
  }
}

// Key rotation and hop changes must not wait for a slow relay, yet what they ask of the relay
// thread is memory that the thread which asked holds until the link has taken it.
TEST_F(RelayLink, TheGatewaysRequestsForItsHostsCountForTheirThreadButNeverWaitForRoom) {
  constexpr size_t kHighWater = 4 * 1024;
  param_relay_backlog_high_water.set(kHighWater);
  param_relay_backlog_low_water.set(kHighWater / 4);
  Start();
  FillTheSocket(1);
  constexpr uint32_t kRequests = 100;
  // The gateway's own messages go ahead of the socket's backlog, so they leave as soon as the
  // socket takes a little more; the relay thread waits until the posted requests are counted.
  base::WaitableEvent requests_counted(/*manual_reset=*/true, /*initially_signaled=*/false);
  TeskRelayCtrl::GetCtrlThreadMain()->PostTask(FROM_HERE,
                                               [&requests_counted] { requests_counted.Wait(); });
  const size_t backlog = RunOn(loops_[1], [&] {
    for (uint32_t i = 0; i < kRequests; ++i) {
      handle_->StartSetCurrentKeyRequest(0x105);
      link_->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{0x105, 600'000 + i});
    }
    return ctrl_->CurrentSendBacklog();
  });
  EXPECT_GE(backlog, 2 * kRequests * TeskRelayCtrl::ChargeOfRequest(0));
  EXPECT_TRUE(RunOn(loops_[1], [&] { return ctrl_->WaitForSendRoom(base::Bind([] {})); }));
  requests_counted.Signal();
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  // Then each counts as the message made of it, until the link has taken that. Nothing is added
  // meanwhile, so what the thread was charged first covers what is still waiting after.
  const size_t charged = RunOn(loops_[1], [&] { return ctrl_->CurrentSendBacklog(); });
  const size_t waiting =
      RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] { return ctrl_->own_messages_waiting(); });
  EXPECT_GE(charged, waiting * RelaySendQueue::OwnCostOf(12));

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(relay_.WaitFor(kSetKey, kRequests) && relay_.WaitFor(kReceiveHop, kRequests));
  EXPECT_TRUE(WaitUntil(
      [&] { return RunOn(loops_[1], [&] { return ctrl_->CurrentSendBacklog(); }) == 0; }));
}

// A device that floods a slow relay with indications must not hold up other hosts' admission and
// key rotation, which have seconds of patience, nor the indications of devices on other threads.
// The relay expects a host's unregistration behind what the host sent before it, though, and the
// host's next connection's requests behind its unregistration. Rows: how many threads send
// indications, the flooder's among them.
class RelayLinkIndicationThreads : public RelayLink, public testing::WithParamInterface<int> {};

TEST_P(RelayLinkIndicationThreads,
       TheGatewaysOwnRequestsGoAheadOfRelayedIndicationsWhichTakeTurnsByThread) {
  // More than a write takes, so that the turns decide who waits.
  constexpr int kIndications = 200;
  constexpr uint32_t kFlooder = 0x200, kOther = 0x300;
  const int threads = GetParam();
  Start(FRONT_GATEWAY_MODE, threads + 1);
  FakeConnection& flooder = Register(kFlooder, 0);
  FillTheSocket(0x777, threads);

  SendIndications(0, kFlooder, kIndications);
  for (int loop = 1; loop < threads; ++loop) SendIndications(loop, kOther + loop, kIndications);
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  RunOn(loops_[1], [&] {
    const QueryHostReq query{0x106, 7};
    handle_->StartHostQueryRequest(&query);
    handle_->StartSetCurrentKeyRequest(0x105);
  });
  // Also from the flooder's own thread.
  RunOn(loops_[0], [&] { handle_->StartSetCurrentKeyRequest(0x108); });
  Delete(flooder);
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  // The host's next connection, on another thread.
  RunOn(loops_[1], [&] {
    const QueryHostReq query{kFlooder, 8};
    handle_->StartHostQueryRequest(&query);
  });
  Flush(TeskRelayCtrl::GetCtrlThreadMain());

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(relay_.WaitFor(kControl, threads * kIndications));
  ASSERT_TRUE(relay_.WaitFor(kUnregister));
  ASSERT_TRUE(relay_.WaitForHost(kQuery, kFlooder));
  const std::vector<RelayMessage> indications = relay_.Received(kControl);
  // The socket may take a few more indications while the test sets up, before the requests are
  // made; the rest wait, and the requests go ahead of them. Behind every indication, as they went
  // when they waited in the relay thread's own slot, they would come after all of them.
  const std::optional<size_t> waiting_indication = PlaceOf(kControl, 2, kIndications);
  ASSERT_TRUE(waiting_indication);
  EXPECT_LT(PlaceOf(kQuery, 0x106), waiting_indication);
  EXPECT_LT(PlaceOf(kSetKey, 0x105), waiting_indication);
  EXPECT_LT(PlaceOf(kSetKey, 0x108), waiting_indication);

  // The threads take turns: each has about its part of the first half of the indications that
  // waited, and each thread's go out in their order. Those that the socket took while the test set
  // up went before the others were queued, and count for nobody's turn.
  std::vector<RelayMessage> waited;
  {
    const std::vector<RelayMessage> all = relay_.Received();
    const size_t requests = *PlaceOf(kQuery, 0x106);
    for (size_t place = requests; place < all.size(); ++place) {
      if (all[place].type() == kControl) waited.push_back(all[place]);
    }
  }
  ASSERT_GE(waited.size(), static_cast<size_t>(threads * kIndications / 2));
  const auto first_half = std::span(waited).first(waited.size() / 2);
  for (int loop = 0; loop < threads; ++loop) {
    const uint32_t sender = loop == 0 ? kFlooder : kOther + loop;
    const auto is_sender = [&](const RelayMessage& m) { return m.source() == sender; };
    const auto from_sender = std::ranges::count_if(first_half, is_sender);
    // One with few left has them all among the first by its turns.
    const auto left = std::ranges::count_if(waited, is_sender);
    EXPECT_GE(from_sender, std::min<ptrdiff_t>(left, kIndications / 4 + 1)) << loop;
    EXPECT_LT(from_sender, 3 * kIndications / 4) << loop;
    uint32_t next = 0;
    for (const RelayMessage& message : indications) {
      if (message.source() == sender) {
        ASSERT_EQ(message.Word(13), next++) << loop;
      }
    }
  }

  const std::vector<RelayMessage> received = relay_.Received();
  size_t last_of_flooder = 0;
  for (size_t place = 0; place < received.size(); ++place) {
    if (received[place].type() == kControl && received[place].source() == kFlooder) {
      last_of_flooder = place;
    }
  }
  const std::optional<size_t> unregistration = PlaceOf(kUnregister, kFlooder);
  ASSERT_TRUE(unregistration);
  EXPECT_GT(*unregistration, last_of_flooder);
  EXPECT_GT(PlaceOf(kQuery, kFlooder), unregistration);
}

INSTANTIATE_TEST_SUITE_P(, RelayLinkIndicationThreads, testing::Values(2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "Threads"; });

// The threads take turns on the link by bytes, however their records come in lists: a thread whose
// records come one a task must not wait behind another's lists of a hundred, nor a thread of small
// records behind another's large ones. Rows: each thread's kind of record, how many, how many a
// task and the size of each record's data; how far one thread may get ahead of another in bytes
// (turns grow to some sixteen records where all records are large); and of the watched thread
// (the second), how many of the first 200 records at least and at which place its last at most.
// Where all that waits goes in one write, the turns are long: a thread of records of 1,000 bytes or
// more then goes in runs of at least `least_run` of them, but for its last.
struct TurnsSender {
  uint8_t kind;
  int count;
  int per_task;
  size_t size;
};

struct TurnsCase {
  const char* name;
  std::vector<TurnsSender> senders;
  int64_t ahead;
  int least_of_first_200;
  size_t last_place;
  // How fast the relay reads once it reads again, and whether it restarts first.
  std::optional<size_t> reading = std::nullopt;
  bool relay_restarts = false;
  // Whether the records wait behind a full socket, or the relay keeps up with the link.
  bool socket_full = true;
  size_t least_run = 0;
};

class RelayLinkTurns : public RelayLink, public testing::WithParamInterface<TurnsCase> {
 protected:
  static constexpr uint32_t kFirstSender = 0x200;

  // Each record carries its number at the start of its data.
  void Send(const TurnsSender& sender, uint32_t source, int number) {
    std::string data = RelayWord(number);
    data.resize(sender.size, 'x');
    const int length = static_cast<int>(data.size());
    if (sender.kind == kControl) {
      link_->sendL1Msg(PACKET_GW_CTRL_INDICATION,
                       L1Socket::PacketParseData{static_cast<uint16_t>(9 + length), 2, source, 0x44,
                                                 static_cast<uint16_t>(length), data.data()});
    } else if (sender.kind == kStream) {
      link_->sendStream(source, 2, data.data(), length);
    } else {
      link_->sendDatagram(source, 2, data.data(), length);
    }
  }

  static uint32_t NumberOf(const RelayMessage& message) {
    const std::string payload = message.payload();
    uint32_t number = 0;
    for (size_t i = 0; i < 4 && i < payload.size(); ++i) {
      number = number << 8 | static_cast<uint8_t>(payload[i]);
    }
    return number;
  }
};

TEST_P(RelayLinkTurns, EachThreadsTurnTowardsASlowRelayTakesAboutTheSameBytesWhateverItsLists) {
  const std::vector<TurnsSender>& senders = GetParam().senders;
  const int threads = static_cast<int>(senders.size());
  Start(FRONT_GATEWAY_MODE, threads + 1);
  if (GetParam().socket_full) FillTheSocket(0x777, threads);

  // What the threads' backlogs count, against what the process holds for their records.
  const auto backlogs = [&] {
    size_t sum = 0;
    for (int loop = 0; loop < threads; ++loop) {
      sum += RunOn(loops_[loop], [&] { return ctrl_->CurrentSendBacklog(); });
    }
    return sum;
  };
  {
    const RelayThreadHold hold;
    // Each thread claims its slot, and the slot's ring, before the count begins.
    ASSERT_EQ(backlogs(), 0u);
    const size_t heap = AllocatedBytes();
    for (int loop = 0; loop < threads; ++loop) {
      const TurnsSender& sender = senders[loop];
      for (int first = 0; first < sender.count; first += sender.per_task) {
        RunOn(loops_[loop], [&] {
          for (int i = first; i < std::min(first + sender.per_task, sender.count); ++i) {
            Send(sender, kFirstSender + loop, i);
          }
        });
      }
      Flush(loops_[loop]);
    }
    const size_t held = AllocatedBytes() - heap, counted = backlogs();
    RecordProperty("counted_of_held", std::to_string(counted) + " of " + std::to_string(held));
    EXPECT_GE(counted, held * 9 / 10);
    EXPECT_LE(counted, held * 2);
    // The link ends before the writer can take any of what waits.
    if (GetParam().relay_restarts) relay_.Die(ScriptedRelay::Ending::kReset);
  }
  if (GetParam().relay_restarts) {
    // What the link's socket held is lost with it; the records that waited go on the next link.
    ASSERT_TRUE(StatusBecomes(0));
    relay_.ClearReceived();
    relay_.ComeBack();
  }
  relay_.LimitReading(GetParam().reading);

  // The thread that relayed a record of the row; the gateway's own messages have none.
  const auto sender_of = [&](const RelayMessage& message) -> std::optional<size_t> {
    const uint8_t type = message.type();
    if (type != kControl && type != kStream && type != kDatagram) return std::nullopt;
    const uint32_t source = message.source();
    if (source < kFirstSender || source >= kFirstSender + threads) return std::nullopt;
    return source - kFirstSender;
  };
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<int> received(threads);
    for (const RelayMessage& message : relay_.Received()) {
      if (const std::optional<size_t> loop = sender_of(message)) ++received[*loop];
    }
    for (int loop = 0; loop < threads; ++loop) {
      if (received[loop] < senders[loop].count) return false;
    }
    return true;
  }));

  // Each thread's records go out in their order. Until a thread has sent its last record, no
  // thread is more than a turn and a record ahead of another, however the socket takes the writes.
  constexpr size_t kWatched = 1, kFirst = 200;
  std::vector<int64_t> bytes(threads);
  std::vector<int> sent(threads);
  bool all_sending = true;
  int64_t lead = 0;
  int watched_of_first = 0;
  size_t place = 0, watched_last = 0;
  // The run of one thread's records that the last record ended, and the shortest run of a thread
  // of large records that was not its last.
  std::optional<size_t> run_of;
  size_t run = 0, shortest_run = std::numeric_limits<size_t>::max();
  for (const RelayMessage& message : relay_.Received()) {
    const std::optional<size_t> sender = sender_of(message);
    if (!sender) continue;
    const size_t loop = *sender;
    ASSERT_EQ(NumberOf(message), static_cast<uint32_t>(sent[loop])) << loop;
    if (run_of != loop) {
      if (run_of && senders[*run_of].size >= 1'000 && sent[*run_of] < senders[*run_of].count) {
        shortest_run = std::min(shortest_run, run);
      }
      run_of = loop;
      run = 0;
    }
    ++run;
    ++place;
    if (loop == kWatched) {
      watched_last = place;
      if (place <= kFirst) ++watched_of_first;
    }
    bytes[loop] += static_cast<int64_t>(message.bytes.size());
    if (++sent[loop] == senders[loop].count) all_sending = false;
    if (all_sending) {
      const auto [least, most] = std::ranges::minmax(bytes);
      lead = std::max(lead, most - least);
      ASSERT_LE(most - least, GetParam().ahead) << "at place " << place << " of thread " << loop;
    }
  }
  // Every charge comes back once the link has taken what it was for.
  EXPECT_TRUE(WaitUntil([&] { return backlogs() == 0; })) << backlogs();
  RecordProperty("largest_lead", std::to_string(lead));
  RecordProperty("watched_of_first_200", std::to_string(watched_of_first));
  RecordProperty("watched_last_place",
                 std::to_string(watched_last) + " of " + std::to_string(place));
  RecordProperty("shortest_run", std::to_string(shortest_run));
  EXPECT_GE(watched_of_first, GetParam().least_of_first_200);
  EXPECT_LE(watched_last, GetParam().last_place);
  EXPECT_GE(shortest_run, GetParam().least_run);
}

// Indications in lists of a hundred and one a task, stream records in lists of thirty, and
// datagrams one a task, each on a thread of its own.
const std::vector<TurnsSender> kFourThreads = {{kControl, 2'000, 100, 4},
                                               {kControl, 100, 1, 4},
                                               {kStream, 300, 30, 1'000},
                                               {kDatagram, 300, 1, 200}};

INSTANTIATE_TEST_SUITE_P(
    , RelayLinkTurns,
    testing::Values(
        TurnsCase{"IndicationsInListsOfAHundredBesideOnesOfOne",
                  {{kControl, 2'000, 100, 4}, {kControl, 100, 1, 4}},
                  4 * 1024,
                  60,
                  400},
        TurnsCase{"StreamsInListsOfFiftyBesideOnesOfOne",
                  {{kStream, 500, 50, 1'200}, {kStream, 60, 1, 1'200}},
                  24 * 1024,
                  40,
                  200},
        TurnsCase{"SmallDatagramsOneATaskBesideLargeStreamRecords",
                  {{kStream, 300, 10, 1'300}, {kDatagram, 600, 1, 20}},
                  4 * 1024,
                  150,
                  800},
        TurnsCase{"FourThreads", kFourThreads, 4 * 1024, 60, 400},
        TurnsCase{"FourThreadsTowardsARelayThatReadsSlowly", kFourThreads, 4 * 1024, 60, 400,
                  4 * 1024},
        TurnsCase{"IndicationsBesideOnesOfOneAcrossARelayRestart",
                  {{kControl, 2'000, 100, 4}, {kControl, 100, 1, 4}},
                  4 * 1024,
                  60,
                  400,
                  std::nullopt,
                  true},
        TurnsCase{"StreamsBesideOnesOfOneAcrossARelayRestart",
                  {{kStream, 500, 50, 1'200}, {kStream, 60, 1, 1'200}},
                  24 * 1024,
                  40,
                  200,
                  std::nullopt,
                  true},
        TurnsCase{"SmallDatagramsBesideLargeStreamRecordsTowardsARelayThatKeepsUp",
                  {{kStream, 40, 10, 1'200}, {kDatagram, 40, 1, 20}, {kStream, 40, 10, 1'200}},
                  24 * 1024,
                  40,
                  80,
                  std::nullopt,
                  false,
                  false,
                  8}),
    [](const auto& info) { return std::string(info.param.name); });

// A host may hold links on several threads, and the relay expects its unregistration behind all
// that was relayed in the host's name before it, whichever thread relayed it, in whatever kind of
// record. The other hosts' requests still go ahead of what waits.
struct RelayedInNameCase {
  const char* name;
  uint8_t type;
};

class RelayLinkRelayedInName : public RelayLink,
                               public testing::WithParamInterface<RelayedInNameCase> {
 protected:
  // A record in the host's name, of the case's kind, that carries its number.
  void RelayInName(uint32_t host, uint32_t number) {
    const std::string data = RelayWord(number);
    switch (GetParam().type) {
      case kControl:
        link_->sendL1Msg(
            PACKET_GW_CTRL_INDICATION,
            L1Socket::PacketParseData{static_cast<uint16_t>(9 + data.size()), 2, host, 0x44,
                                      static_cast<uint16_t>(data.size()), data.data()});
        return;
      case kStream:
        link_->sendStream(host, 2, data.data(), data.size());
        return;
      case kDatagram:
        link_->sendDatagram(host, 2, data.data(), data.size());
        return;
      case kNotify: {
        std::string notify = FromHex("00000000 01000000 10000000 0100 0000");
        std::memcpy(notify.data(), &host, sizeof(host));
        ctrl_->SendRelayNotifyMsgData(base::AsBytes(notify));
        return;
      }
    }
  }

  static uint32_t NameOf(const RelayMessage& message) {
    return message.type() == kNotify ? message.host() : message.source();
  }
};

TEST_P(RelayLinkRelayedInName,
       AHostsUnregistrationFollowsWhatItsLinksOnOtherThreadsRelayedInItsName) {
  constexpr uint32_t kHost = 0x200;
  constexpr int kOnOwnThread = 10, kOnOtherThread = 60;
  Start(FRONT_GATEWAY_MODE, 3);
  FakeConnection& connection = Register(kHost, 0);
  FillTheSocket(0x777, 2);

  {
    // The writer finds all of the host's records at once, whenever it would have run.
    const RelayThreadHold hold;
    RunOn(loops_[0], [&] {
      for (int i = 0; i < kOnOwnThread; ++i) RelayInName(kHost, i);
    });
    // In tasks of ten, as a link's reads would queue them.
    for (int first = 0; first < kOnOtherThread; first += 10) {
      RunOn(loops_[1], [&] {
        for (int i = first; i < first + 10; ++i) RelayInName(kHost, 1000 + i);
      });
    }
    Flush(loops_[0]);
    Flush(loops_[1]);
  }
  Delete(connection);
  RunOn(loops_[1], [&] {
    handle_->StartSetCurrentKeyRequest(0x105);
    const QueryHostReq query{0x106, 7};
    handle_->StartHostQueryRequest(&query);
  });
  Flush(TeskRelayCtrl::GetCtrlThreadMain());

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(relay_.WaitFor(kUnregister) && relay_.WaitForHost(kQuery, 0x106));
  const auto in_name = [&] {
    return std::ranges::count_if(relay_.Received(GetParam().type),
                                 [](const RelayMessage& m) { return NameOf(m) == kHost; });
  };
  ASSERT_TRUE(WaitUntil([&] { return in_name() == kOnOwnThread + kOnOtherThread; }));
  const std::vector<RelayMessage> received = relay_.Received();
  std::optional<size_t> unregistration, set_key;
  size_t last_in_name = 0;
  for (size_t place = 0; place < received.size(); ++place) {
    const RelayMessage& message = received[place];
    if (message.type() == kUnregister && message.host() == kHost) unregistration = place;
    if (message.type() == kSetKey && message.host() == 0x105) set_key = place;
    if (message.type() == GetParam().type && NameOf(message) == kHost) {
      last_in_name = place;
    }
  }
  ASSERT_TRUE(unregistration && set_key);
  EXPECT_GT(*unregistration, last_in_name);
  EXPECT_LT(*set_key, last_in_name);
  EXPECT_LT(PlaceOf(kQuery, 0x106), last_in_name);
}

// What another host relays on the host's own thread is none of the host's: the host's
// unregistration, and so its next connection's query behind it, go ahead of that. They still follow
// all that the host relayed before, on its own thread too, and in the name of any host under its
// master id.
TEST_P(RelayLinkRelayedInName,
       AHostsUnregistrationAndNextQueryGoAheadOfOtherHostsRecordsOnItsOwnThread) {
  constexpr uint32_t kHost = 0x200, kOther = 0x300;
  const uint32_t kLinked = LinkHostId(kHost, 1);
  // Even a full socket takes a few kilobytes of what waits now and then; more of the other host's
  // records than it takes so are still waiting when the host's next connection asks.
  constexpr int kOwn = 10, kOthers = 2'000, kOthersATask = 100;
  Start(FRONT_GATEWAY_MODE, 3);
  FakeConnection& connection = Register(kHost, 0);
  FillTheSocket(0x777, 2);

  RunOn(loops_[0], [&] {
    for (int i = 0; i < kOwn / 2; ++i) RelayInName(kHost, i);
  });
  RunOn(loops_[0], [&] {
    for (int i = kOwn / 2; i < kOwn; ++i) RelayInName(kLinked, i);
  });
  RunOn(loops_[1], [&] {
    for (int i = 0; i < kOwn; ++i) RelayInName(kHost, 100 + i);
  });
  for (int first = 0; first < kOthers; first += kOthersATask) {
    RunOn(loops_[0], [&] {
      for (int i = first; i < first + kOthersATask; ++i) RelayInName(kOther, 1000 + i);
    });
  }
  Delete(connection);
  // The host's next connection, on another thread.
  RunOn(loops_[1], [&] {
    const QueryHostReq query{kHost, 8};
    handle_->StartHostQueryRequest(&query);
  });
  Flush(TeskRelayCtrl::GetCtrlThreadMain());

  relay_.LimitReading(std::nullopt);
  const auto count_of = [&](auto named) {
    return std::ranges::count_if(relay_.Received(GetParam().type),
                                 [&](const RelayMessage& m) { return named(NameOf(m)); });
  };
  const auto of_host = [](uint32_t name) { return MasterHostIdOf(name) == kHost; };
  const auto of_other = [](uint32_t name) { return name == kOther; };
  ASSERT_TRUE(relay_.WaitFor(kUnregister) && relay_.WaitForHost(kQuery, kHost));
  ASSERT_TRUE(WaitUntil([&] { return count_of(of_host) == 2 * kOwn; }));
  ASSERT_TRUE(WaitUntil([&] { return count_of(of_other) == kOthers; }));
  const std::vector<RelayMessage> received = relay_.Received();
  size_t last_of_host = 0, last_of_other = 0;
  for (size_t place = 0; place < received.size(); ++place) {
    if (received[place].type() != GetParam().type) continue;
    if (of_host(NameOf(received[place]))) last_of_host = place;
    if (of_other(NameOf(received[place]))) last_of_other = place;
  }
  const std::optional<size_t> unregistration = PlaceOf(kUnregister, kHost);
  const std::optional<size_t> query = PlaceOf(kQuery, kHost);
  ASSERT_TRUE(unregistration && query);
  EXPECT_GT(*unregistration, last_of_host);
  EXPECT_GT(*query, *unregistration);
  EXPECT_LT(*query, last_of_other);
}

// A back gateway unregisters a host once its last link has gone, from the thread that removed the
// link, which relayed nothing for it: the unregistration still follows what the host's links
// relayed in its name before, on their threads.
TEST_P(RelayLinkRelayedInName, ABackGatewaysOffLineUnregistrationFollowsWhatTheHostsLinksRelayed) {
  constexpr uint32_t kHost = 0x200;
  const uint32_t kLinked = LinkHostId(kHost, 1);
  constexpr int kEach = 30;
  Start(BACK_GATEWAY_MODE, 4);
  FakeConnection& master = Register(kHost, 0);
  FakeConnection& link = Query(kLinked, 1);
  FillTheSocket(0x777, 3);

  for (int first = 0; first < kEach; first += 10) {
    RunOn(loops_[0], [&] {
      for (int i = first; i < first + 10; ++i) RelayInName(kHost, i);
    });
    RunOn(loops_[1], [&] {
      for (int i = first; i < first + 10; ++i) RelayInName(kLinked, 1000 + i);
    });
  }
  Delete(master);
  Delete(link);
  // The last link has gone, on the thread that removes links.
  RunOn(loops_[2], [&] { ctrl_->SendHostOffLineReq(kHost); });
  Flush(TeskRelayCtrl::GetCtrlThreadMain());

  relay_.LimitReading(std::nullopt);
  const auto of_host = [&] {
    return std::ranges::count_if(relay_.Received(GetParam().type), [](const RelayMessage& m) {
      return MasterHostIdOf(NameOf(m)) == kHost;
    });
  };
  ASSERT_TRUE(relay_.WaitFor(kUnregister));
  ASSERT_TRUE(WaitUntil([&] { return of_host() == 2 * kEach; }));
  const std::vector<RelayMessage> received = relay_.Received();
  size_t last_of_host = 0;
  for (size_t place = 0; place < received.size(); ++place) {
    if (received[place].type() == GetParam().type &&
        MasterHostIdOf(NameOf(received[place])) == kHost) {
      last_of_host = place;
    }
  }
  const std::optional<size_t> unregistration = PlaceOf(kUnregister, kHost);
  ASSERT_TRUE(unregistration);
  EXPECT_GT(*unregistration, last_of_host);
}

INSTANTIATE_TEST_SUITE_P(, RelayLinkRelayedInName,
                         testing::Values(RelayedInNameCase{"Indications", kControl},
                                         RelayedInNameCase{"Streams", kStream},
                                         RelayedInNameCase{"Datagrams", kDatagram},
                                         RelayedInNameCase{"Notifications", kNotify}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device may ask for a new key as often as it likes, and each request makes an add-key request
// for the relay. Toward a relay that reads nothing the link holds one per host, the latest, and
// the thread's backlog stays far below what the requests would cost. A set-current-key request
// between two of them keeps both, in their order.
TEST_F(RelayLink, ADevicesRepeatedKeyRequestsHoldOnlyItsLatestAddKeyRequestTowardASlowRelay) {
  constexpr uint32_t kRequests = 2'000;
  Start();
  FillTheSocket(0x777, 1);
  const auto request_key = [&](uint32_t host, uint32_t transaction) {
    handle_->StartAddNewKeyRequest(host, transaction, 16, 16, std::string(16, 't'),
                                   std::string(16, 'a'));
  };
  RunOn(loops_[0], [&] {
    for (uint32_t i = 0; i < kRequests; ++i) {
      request_key(0x105, i);
      request_key(0x106, 100'000 + i);
    }
    request_key(0x107, 1);
    handle_->StartSetCurrentKeyRequest(0x107);
    request_key(0x107, 2);
  });
  ASSERT_NO_FATAL_FAILURE(ExpectKeyRequestsHeldThenWritten(5));
  const auto transactions = [&](uint32_t host) {
    std::vector<uint32_t> found;
    for (const RelayMessage& message : relay_.Received(kAddKey)) {
      if (message.host() == host) found.push_back(message.Word(8));
    }
    return found;
  };
  // The latest goes out, behind at most one or two that the socket took before it filled.
  for (const auto& [host, latest] :
       {std::pair{0x105u, kRequests - 1}, std::pair{0x106u, 100'000 + kRequests - 1}}) {
    const std::vector<uint32_t> sent = transactions(host);
    ASSERT_FALSE(sent.empty()) << host;
    EXPECT_LE(sent.size(), 3u) << host;
    EXPECT_EQ(sent.back(), latest) << host;
  }
  EXPECT_THAT(transactions(0x107), ElementsAre(1, 2));
  EXPECT_LT(PlaceOf(kAddKey, 0x107), PlaceOf(kSetKey, 0x107));
  EXPECT_LT(PlaceOf(kSetKey, 0x107), PlaceOf(kAddKey, 0x107, 1));
}

// A device's packets move its receive hop, and its key requests come between its hop reports, so a
// host's latest request of one kind is seldom its last message: each kind keeps only its latest
// toward a slow relay, wherever it stands among the host's other such requests, and none passes a
// request of the host that needs an answer.
TEST_F(RelayLink, ADevicesKeyRequestsAndHopReportsInTurnHoldOnlyTheLatestOfEachTowardASlowRelay) {
  constexpr uint32_t kRounds = 2'000;
  Start();
  FillTheSocket(0x777, 1);
  const auto report_hop = [&](uint32_t host, uint64_t hop) {
    link_->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{host, hop});
  };
  RunOn(loops_[0], [&] {
    for (uint32_t i = 0; i < kRounds; ++i) {
      handle_->StartAddNewKeyRequest(0x108, i, 16, 16, std::string(16, 't'), std::string(16, 'a'));
      report_hop(0x108, 200'000 * (i + 1));
      report_hop(0x109, 200'000 * (i + 1));
    }
    report_hop(0x10a, 200'000);
    handle_->StartSetCurrentKeyRequest(0x10a);
    report_hop(0x10a, 400'000);
  });
  ASSERT_NO_FATAL_FAILURE(ExpectKeyRequestsHeldThenWritten(7));
  const auto sent = [&](uint8_t type, uint32_t host) {
    std::vector<uint64_t> found;
    for (const RelayMessage& message : relay_.Received(type)) {
      if (message.host() == host)
        found.push_back(type == kAddKey ? message.Word(8) : message.hop());
    }
    return found;
  };
  // The latest of each goes out, behind at most one or two that the socket took before it filled.
  for (const auto& [type, host, latest] :
       {std::tuple{kAddKey, 0x108u, uint64_t{kRounds - 1}},
        std::tuple{kReceiveHop, 0x108u, uint64_t{200'000} * kRounds},
        std::tuple{kReceiveHop, 0x109u, uint64_t{200'000} * kRounds}}) {
    const std::vector<uint64_t> found = sent(type, host);
    ASSERT_FALSE(found.empty()) << int{type} << " " << host;
    EXPECT_LE(found.size(), 3u) << int{type} << " " << host;
    EXPECT_EQ(found.back(), latest) << int{type} << " " << host;
  }
  EXPECT_THAT(sent(kReceiveHop, 0x10a), ElementsAre(200'000, 400'000));
  EXPECT_LT(PlaceOf(kReceiveHop, 0x10a), PlaceOf(kSetKey, 0x10a));
  EXPECT_LT(PlaceOf(kSetKey, 0x10a), PlaceOf(kReceiveHop, 0x10a, 1));
}

// The budget forgets a query once its patience has run out; the link then holds it no longer
// either, so that a relay which reads nothing makes the gateway hold no more queries than the
// flight limit, whatever time passes. The queries that still count go out once the relay reads.
TEST_F(RelayLink, QueriesThatOutliveTheirPatienceAreDroppedBeforeTheyAreWritten) {
  constexpr int kFlightLimit = 8;
  constexpr int kRounds = 5;
  param_host_query_flight_limit.set(kFlightLimit);
  Start();
  HostQueryBudget& budget = ctrl_->host_query_budget();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  const HostQueryBudget::Clock::time_point start = HostQueryBudget::Clock::now();
  budget.SetClock([start, now] { return start + std::chrono::seconds(now->load()); });
  FillTheSocket(0x777, 1);

  uint32_t host = 0x1000;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) *now += 11;
    for (int i = 0; i < kFlightLimit; ++i, ++host) {
      std::optional<HostQueryTicket> ticket =
          budget.TryReserve({10, 0, static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)});
      ASSERT_TRUE(ticket) << round;
      ticket->Spend(host, host + 7);
      const QueryHostReq query{host, host + 7};
      RunOn(loops_[0], [&] { handle_->StartHostQueryRequest(&query); });
    }
    Flush(TeskRelayCtrl::GetCtrlThreadMain());
    EXPECT_LE(
        RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] { return ctrl_->host_queries_waiting(); }),
        size_t{kFlightLimit})
        << round;
  }

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(relay_.WaitFor(kStream, kFillCount));
  Settle();
  // The last round's queries all go out. A few of the first round may have gone before them, while
  // the socket still took a little of what the relay had not read.
  for (uint32_t last = host - kFlightLimit; last < host; ++last) {
    EXPECT_EQ(relay_.Count(kQuery, last), 1u) << last;
  }
  EXPECT_LE(relay_.Count(kQuery), size_t{2 * kFlightLimit});
  budget.SetClock(HostQueryBudget::Clock::now);
}

// Both marks change at run time: with the low one above the high one, a waiting thread resumes
// below the high one, and not at once, which would make its readers pause and resume without end.
// A low-water mark of 0 means: resume once the relay has taken everything.
struct ResumeMarkCase {
  const char* name;
  int low_water;
  size_t resumes_below;
};

class RelayLinkResumeMark : public RelayLink, public testing::WithParamInterface<ResumeMarkCase> {
 protected:
  static constexpr size_t kHighWater = 256 * 1024;
};

TEST_P(RelayLinkResumeMark, AWaitingThreadResumesOnlyBelowTheSmallerMark) {
  param_relay_backlog_high_water.set(kHighWater);
  param_relay_backlog_low_water.set(GetParam().low_water);
  Start();
  auto& resumed = Immortal<Collector<size_t>>();
  const base::Closure resume =
      base::Bind([](Collector<size_t>* backlogs,
                    TeskRelayCtrl* ctrl) { backlogs->Add(ctrl->CurrentSendBacklog()); },
                 base::Unretained(&resumed), base::Unretained(ctrl_));

  FillTheSocket(0);
  EXPECT_TRUE(RunOn(loops_[0], [&] { return ctrl_->WaitForSendRoom(resume); }));
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  Flush(loops_[0]);
  EXPECT_EQ(resumed.size(), 0u);
  EXPECT_TRUE(RunOn(loops_[0], [&] { return ctrl_->WaitForSendRoom(resume); }));

  relay_.LimitReading(std::nullopt);
  const auto below = testing::Lt(GetParam().resumes_below);
  EXPECT_THAT(resumed.Await(2), ElementsAre(below, below));
  ASSERT_TRUE(relay_.WaitFor(kStream, kFillCount));
  EXPECT_TRUE(WaitUntil(
      [&] { return RunOn(loops_[0], [&] { return ctrl_->CurrentSendBacklog(); }) == 0; }));
  EXPECT_FALSE(RunOn(loops_[0], [&] { return ctrl_->WaitForSendRoom(resume); }));
}

INSTANTIATE_TEST_SUITE_P(, RelayLinkResumeMark,
                         testing::Values(ResumeMarkCase{"LowAboveHigh", 1 << 30, 256 * 1024},
                                         ResumeMarkCase{"LowZero", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayLink, DeliversWhatAFullRingHeldBackWithoutFurtherTraffic) {
  constexpr uint32_t kLists = 2100;
  Start();
  FillTheSocket(1);
  {
    const RelayThreadHold hold;
    for (uint32_t i = 0; i < kLists; ++i) {
      RunOn(loops_[1], [&] { SendNumbered(2, i, 1); });
    }
    Flush(loops_[1]);
    EXPECT_GT(log_.Count("Ring buffer is full"), 0);
    handle_->StartSetCurrentKeyRequest(0x105);
  }

  relay_.LimitReading(std::nullopt);
  ASSERT_TRUE(relay_.WaitFor(kStream, kFillCount + kLists) && relay_.WaitForHost(kSetKey, 0x105));
  uint32_t next = 0;
  for (const RelayMessage& message : relay_.Received(kStream)) {
    if (message.source() != 2) continue;
    ASSERT_EQ(message.Word(12), next++);
  }
}

TEST_F(RelayLink, StartsAfreshAfterAnOrderlyCloseInMidMessageBothWays) {
  Start();
  Register(0x300);
  FakeConnection& receiver = Register(0x100);
  Query(0x150);
  container_->broken_connection = Register(0x250).id;
  Register(0x200, 1);
  EXPECT_EQ(Counter(RelayConnectionStatus), 1u);
  FillTheSocket(0x100);

  relay_.Die(ScriptedRelay::Ending::kOrderly,
             RelayStream(0x100, 1, "whole ") + RelayStream(0x100, 1, "cut").substr(0, 13));
  ASSERT_TRUE(StatusBecomes(0));
  EXPECT_EQ(receiver.Await(4, 6), "whole ");

  relay_.ClearReceived();
  relay_.LimitReading(std::nullopt);
  relay_.ComeBack();
  ASSERT_TRUE(StatusBecomes(1));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<RelayMessage> data = relay_.Received(kStream);
    return !data.empty() && data.back().Word(12) == kFillCount - 1;
  }));
  uint32_t next = kFillCount - relay_.Count(kStream);
  for (const RelayMessage& message : relay_.Received(kStream)) {
    ASSERT_TRUE(message.payload() == Numbered(next++, kFillWords));
  }

  relay_.Send(RelayStream(0x100, 1, "again"));
  EXPECT_EQ(receiver.Await(4, 11), "whole again");
  Settle();
  EXPECT_EQ(relay_.Count(kGateway), 1u);
  EXPECT_THAT(HostsOf(kRegister), ElementsAre(0x100, 0x200, 0x300));
  EXPECT_THAT(container_->removals.Await(1),
              ElementsAre(FakeContainer::Removal(0x250, kQcRemovedByRelay)));
  EXPECT_EQ(Status(0x150), HOST_STATUS_KNOWN);
}

TEST_F(RelayLink, ComesBackWithTheNextMessageAfterAReset) {
  Start();
  FakeConnection& receiver = Register(0x100);
  relay_.Die(ScriptedRelay::Ending::kReset, RelayStream(0x100, 1, "cut").substr(0, 6));
  ASSERT_TRUE(StatusBecomes(0));
  RunOn(loops_[0], [&] { SendNumbered(0x100, 0, 1); });

  relay_.ComeBack();
  RunOn(loops_[0], [&] { SendNumbered(0x100, 1, 1); });
  ASSERT_TRUE(relay_.WaitFor(kStream, 2) && relay_.WaitFor(kRegister, 2));
  EXPECT_EQ(Counter(RelayConnectionStatus), 1u);
  relay_.Send(RelayStream(0x100, 1, "again"));
  EXPECT_EQ(receiver.Await(4, 5), "again");
}

// Records that waited while the relay was away, in the threads' lists and the relay thread's own,
// go out on the new link only behind the gateway's registration and its hosts': a relay routes data
// only to hosts registered on the link, and a host of this gateway that a record is for would
// otherwise lose it. Whether the writer or the relay thread opens the new link.
class RelayLinkNewLink : public RelayLink,
                         public testing::WithParamInterface<ScriptedRelay::Ending> {};

TEST_P(RelayLinkNewLink, RegistersTheGatewayAndItsHostsBeforeAnythingThatWaited) {
  Start();
  FakeConnection& receiver = Register(0x100);
  Register(0x300, 1);
  relay_.Die(GetParam());
  ASSERT_TRUE(StatusBecomes(0));
  relay_.ClearReceived();

  std::string expected;
  const auto send = [&](uint32_t number) {
    RunOn(loops_[1], [&] { link_->sendStream(0x200, 0x100, RelayWord(number).data(), 4); });
    expected += RelayWord(number);
  };
  for (uint32_t number = 0; number < 10; ++number) send(number);
  // A request of the relay thread's own waits too, where the writer opens the link; the relay
  // thread that reconnects by itself takes it up only once the relay is back.
  handle_->StartSetCurrentKeyRequest(0x100);
  if (GetParam() == ScriptedRelay::Ending::kReset) {
    Flush(TeskRelayCtrl::GetCtrlThreadMain());
    ASSERT_EQ(
        RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [&] { return ctrl_->own_messages_waiting(); }),
        1u);
  }
  relay_.ComeBack();
  send(10);  // After a reset the link opens with the next message.

  EXPECT_EQ(receiver.Await(4, expected.size()), expected);
  const std::vector<RelayMessage> received = relay_.Received();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[0].type(), kGateway);
  EXPECT_EQ(received[1].type(), kRegister);
  EXPECT_EQ(received[1].host(), 0x100u);
  EXPECT_EQ(received[2].type(), kRegister);
  EXPECT_EQ(received[2].host(), 0x300u);
}

// The same behind a full socket, which the link's end most likely cuts inside a record: the record
// goes whole on the next link, behind the registrations, and nothing goes twice.
TEST_P(RelayLinkNewLink, RegistersFirstOnALinkLostBehindAFullSocket) {
  Start();
  Register(0x100);
  Register(0x300, 1);
  FillTheSocket(0x100);
  relay_.Die(GetParam());
  ASSERT_TRUE(StatusBecomes(0));
  relay_.ClearReceived();
  relay_.LimitReading(std::nullopt);
  relay_.ComeBack();
  RunOn(loops_[0], [&] { SendNumbered(0x100, kFillCount, kFillWords); });

  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<RelayMessage> data = relay_.Received(kStream);
    return !data.empty() && data.back().Word(12) == kFillCount;
  }));
  const std::vector<RelayMessage> received = relay_.Received();
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received[0].type(), kGateway);
  EXPECT_EQ(received[1].type(), kRegister);
  EXPECT_EQ(received[1].host(), 0x100u);
  EXPECT_EQ(received[2].type(), kRegister);
  EXPECT_EQ(received[2].host(), 0x300u);
  uint32_t next = kFillCount + 1 - relay_.Count(kStream);
  for (const RelayMessage& message : relay_.Received(kStream)) {
    ASSERT_TRUE(message.payload() == Numbered(next++, kFillWords)) << next - 1;
  }
  RecordProperty("records_on_the_new_link", std::to_string(relay_.Count(kStream)));
}

INSTANTIATE_TEST_SUITE_P(, RelayLinkNewLink,
                         testing::Values(ScriptedRelay::Ending::kReset,
                                         ScriptedRelay::Ending::kOrderly),
                         [](const auto& info) {
                           return info.param == ScriptedRelay::Ending::kReset
                                      ? "AfterAReset"
                                      : "AfterAnOrderlyClose";
                         });

TEST_F(RelayLink, IgnoresTheLateEventsOfAClosedConnection) {
  Start();
  base::MessageLoop* const relay_loop = TeskRelayCtrl::GetCtrlThreadMain();
  // The service thread passes the events on, so holding it makes them late.
  LoopStall stall(QuicThreadPoolGetMessageLoop(0));
  relay_.Die(ScriptedRelay::Ending::kReset);
  relay_.ComeBack();
  ASSERT_TRUE(WaitUntil([&] {
    handle_->StartSetCurrentKeyRequest(1);
    return relay_.accepted_links() == 2;
  }));
  stall.Release();
  Flush(QuicThreadPoolGetMessageLoop(0));
  Flush(relay_loop);

  Settle();
  EXPECT_EQ(log_.Count("Relay tcp connection is closed"), 1);
  EXPECT_EQ(relay_.accepted_links(), 2);
}

TEST_F(RelayLink, OpensOneLinkWhenAHelloRacesTheStartUp) {
  Build();
  relay_.Die();
  EXPECT_EQ(link_->connect(), -1);
  relay_.ComeBack();

  // A query comes from a connection that holds the host.
  ASSERT_TRUE(Bind(NewConnection(0x105)));
  const QueryHostReq request{0x105, 1};
  handle_->StartHostQueryRequest(&request);
  EXPECT_EQ(link_->connect(), 0);
  EXPECT_EQ(link_->connect(), 0);
  Settle();
  EXPECT_EQ(relay_.accepted_links(), 1);
  EXPECT_EQ(relay_.Count(kGateway), 1u);
  EXPECT_EQ(relay_.Count(kQuery), 1u);
}

TEST_F(RelayLink, NeitherConnectsNorQueuesWhileTheRelayIsSwitchedOff) {
  param_relay_enabled.set(0);
  Build();
  RunOn(loops_[0], [&] { SendNumbered(1, 0, 1); });
  Flush(loops_[0]);
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  EXPECT_EQ(ctrl_->GetFd(), 0);

  ASSERT_EQ(link_->connect(), 0);
  Settle();
  EXPECT_EQ(relay_.Count(kStream), 0u);
}

TEST_F(RelayLink, StaysAwayFromARelayThatClosedWhileSwitchedOff) {
  Start();
  param_relay_enabled.set(0);
  relay_.Die();
  relay_.ComeBack();
  ASSERT_TRUE(StatusBecomes(0));
  Flush(TeskRelayCtrl::GetCtrlThreadMain());
  EXPECT_EQ(ctrl_->GetFd(), 0);

  param_relay_enabled.set(1);
  RunOn(loops_[0], [&] { SendNumbered(1, 0, 1); });
  ASSERT_TRUE(relay_.WaitFor(kStream));
  EXPECT_EQ(relay_.accepted_links(), 2);
}

TEST_F(RelayLink, ReportsTheTrafficSinceTheLastReport) {
  Start();
  FakeConnection& connection = Register(0x105);
  ctrl_->DoReport(kRelayPortThroughput);
  RunOn(loops_[0], [&] { link_->sendStream(1, 0x105, "12345", 5); });
  connection.Await(4, 5);
  ctrl_->DoReport(kRelayPortThroughput);
  EXPECT_EQ(log_.Count(" snd_data_indication_cnt= 1 send size = 17 rcv_data_indication_cnt= 1"
                       " rcv size = 13 tcp_tx size= 17 tcp_rx size= 17 tcp_tx packages= 1"
                       " tcp_rx packages= 1"),
            1);
}

}  // namespace
}  // namespace test
