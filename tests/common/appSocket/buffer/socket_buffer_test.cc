/*
 * Tests send and receive buffering from the inside out: the pool's arithmetic, the rings kept per
 * thread and descriptor, then the scheduler that drains them. ScriptedStream plays both the stream
 * that takes the bytes and the manager that is told about it, and logs both in one list, so their
 * order can be checked. SchedulerTest runs its steps on a protocol thread and flushes that loop
 * afterwards, which is when buffered data is written. Sends that fit no longer are cut or refused,
 * and the sender is told when room returns.
 */
#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/appSocket/buffer/lumo_socket_buffer.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/util/parameters.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using Strings = std::vector<std::string>;

TEST(SocketBufferPool, SharesTheSendSpaceOfABusyThread) {
  // A ring may hold 367'001 bytes and fewer than 1023 entries; at 1023 nothing more fits, however
  // small they are. Once the thread holds 5'242'880 bytes, its descriptors share that sum: 16 of
  // them get 327'680 each, while a single one keeps the usual limit. A ring already above its
  // share, as 350'000 is, gets 0 and not a wrapped negative number.
  const struct {
    NodeAllocationParameter state;
    uint32_t available;
  } kCases[] = {
      {{}, 367'001},
      {{.ring_buffer_size = 367'000}, 1},
      {{.ring_buffer_size = 367'001}, 0},
      {{.ring_buffer_count = 1022, .ring_buffer_size = 1022}, 365'979},
      {{.ring_buffer_count = 1023, .ring_buffer_size = 1023}, 0},
      {{.fd_count = 16, .thread_buffer_size = 5'242'879}, 367'001},
      {{.fd_count = 16, .thread_buffer_size = 5'242'880}, 327'680},
      {{.fd_count = 1, .thread_buffer_size = 5'242'880}, 367'001},
      {{.ring_buffer_size = 350'000, .fd_count = 16, .thread_buffer_size = 5'242'880}, 0},
  };
  LumoSocketBufferPool pool;
  for (const auto& c : kCases) {
    // The pointer difference prints the index of the failing case.
    EXPECT_EQ(pool.GetAvaliableWriteBufferSize(c.state), c.available) << &c - kCases;
  }
}

// A true answer is also a charge: the bytes count towards the total until UpdateRecvBufferSize
// gives them back. Refusals charge nothing.
TEST(SocketBufferPool, BoundsReceivingByEntriesDescriptorAndTotal) {
  LumoSocketBufferPool pool;
  EXPECT_FALSE(pool.IsRecvBufferAvailable(1, 1023, 0, 1));
  // 51'199 + 2 is one byte over the descriptor's 51'200, while the next call reaches it exactly
  // and passes.
  EXPECT_FALSE(pool.IsRecvBufferAvailable(1, 0, 51'199, 2));
  EXPECT_TRUE(pool.IsRecvBufferAvailable(1, 1022, 51'199, 1));
  // Returns the one byte admitted above, so that the loop below starts from zero.
  pool.UpdateRecvBufferSize(1);

  // 2048 times 51'200 is exactly 104'857'600, the total at which even one more byte is refused.
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(pool.IsRecvBufferAvailable(1, 0, 0, 51'200));
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 104'857'600u);
  EXPECT_FALSE(pool.IsRecvBufferAvailable(1, 0, 0, 1));

  for (int i = 0; i < 4096; ++i) pool.NotifyAddSocketFd();
  // The total divided among 4096 descriptors is 25'600, which is below the usual 51'200 and so
  // becomes the cap.
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 25'600u);
  for (int i = 0; i < 4096; ++i) pool.NotifyDeleteSocketFd();
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 51'200u);
}

TEST(SocketBufferPool, AnEmptyDescriptorTakesTheLargestDatagramWhateverTheCap) {
  LumoSocketBufferPool pool;
  for (int i = 0; i < 4096; ++i) pool.NotifyAddSocketFd();
  ASSERT_EQ(pool.max_recv_buffer_per_fd(), 25'600u);
  // With nothing queued, up to 32'759 bytes pass although the cap is 25'600; otherwise such a
  // datagram could never be received. With one byte queued the cap holds again: 1 + 25'599 fits
  // and 1 + 25'600 does not.
  const struct {
    uint32_t entries, bytes, length;
    bool admitted;
  } kCases[] = {{0, 0, 32'759, true}, {0, 0, 32'760, false}, {1, 1, 32'759, false},
                {1, 1, 25'599, true}, {1, 1, 25'600, false}, {0, 0, 25'601, true}};
  for (const auto& c : kCases) {
    EXPECT_EQ(pool.IsRecvBufferAvailable(1, c.entries, c.bytes, c.length), c.admitted)
        << c.entries << " " << c.bytes << " " << c.length;
  }
  // Only the three admitted lengths are charged.
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 32'759u + 25'599 + 25'601);
  for (int i = 0; i < 4096; ++i) pool.NotifyDeleteSocketFd();
}

TEST(SocketBuffer, HasASlotForEveryThreadOfAPoolThatStartsLater) {
  LumoSocketBuffer buffer;
  // Called after the buffer was built, so slots cannot be fixed at construction. Index 23 is the
  // last of 24 threads.
  qc_epoll_module_init({.total = 24});
  auto node = std::make_unique<LumoSocketBufferNode>(1000);
  ASSERT_TRUE(buffer.AddNodeToBuffer(23, 7, node));
  NodeAllocationParameter state;
  buffer.GetNodeAllocationParameter(23, 7, state);
  EXPECT_EQ(state.fd_count, 1u);
  EXPECT_EQ(state.thread_buffer_size, 1000u);

  EXPECT_TRUE(buffer.DeleteRingBuffer(23, 7));
  EXPECT_FALSE(buffer.DeleteRingBuffer(23, 7));
  // The state still holds 1 and 1000 from before, so the zeros prove that the call overwrites both
  // fields.
  buffer.GetNodeAllocationParameter(23, 7, state);
  EXPECT_EQ(state.fd_count, 0u);
  EXPECT_EQ(state.thread_buffer_size, 0u);
}

// A stream that takes `room` more bytes, and the manager that its driver reports to.
class ScriptedStream : private LumoSocketManagerIf, public TeskL2SocketDriver {
 public:
  // The manager base is listed first and so is already constructed when the driver base receives
  // this.
  explicit ScriptedStream(lumoSocketNode* node) : TeskL2SocketDriver(this, node) {}

  int writev(int, uint32_t, const iovec* iov, int count) override {
    loop = base::MessageLoop::current();
    // The hook is cleared before it runs, so a write that it causes does not run it again.
    if (during_write) std::exchange(during_write, nullptr)();
    // Taken after the hook, so bytes written inside it do not count towards this call's result.
    const size_t before = written.size();
    for (const iovec& piece : std::span(iov, count)) {
      // The room shrinks from piece to piece: with 100 left, a first piece of 1000 gives 100 and
      // the later ones nothing.
      const size_t taken = std::min(piece.iov_len, room);
      written.append(static_cast<const char*>(piece.iov_base), taken);
      room -= taken;
    }
    events.push_back("write " + std::to_string(count));
    // A full stream and a gone one can both return 0; errno tells them apart, so it is set on each
    // write.
    errno = gone ? EPROTO : 0;
    return static_cast<int>(written.size() - before);
  }

  size_t room = 0;
  bool gone = false;
  std::function<void()> during_write;
  std::string written;
  Strings events;
  base::MessageLoop* loop = nullptr;

 private:
  void BlockSocketWrite(uint64_t, uint32_t id) override { Note("blocked", id); }
  // Logs "room" when the descriptor is 0, so a test that expects "room 257" also checks which form
  // of the call was made.
  void SocketCanWrite(uint64_t, uint32_t id, int fd) override { Note(fd ? "by fd" : "room", id); }
  void SocketBufferSendDone(uint64_t, uint32_t id) override { Note("done", id); }
  void Note(const std::string& what, uint32_t id) {
    events.push_back(what + " " + std::to_string(id));
  }

  bool AddSocketConnectionCtrlInfor(lumoSocketNode*,
                                    std::shared_ptr<AppSocketConnectInfo>) override {
    return true;
  }
  void OnSocketDataAvailable(lumoSocketNode*, uint32_t) override {}
  void onDataIn(lumoSocketNode*, net::TeskQuicDataStream*, int, void*) override {}
  void dataSendCanWrite(uint64_t, uint32_t) override {}
  void OnClosedStream(uint64_t, uint32_t) override {}
  void OnConnectionTimeoutNotify(uint64_t, uint32_t) override {}
  void ConnectionReset(uint64_t, uint32_t) override {}
  void ClearConnectionCtrlInforWithoutStream(uint64_t) override {}
};

class SchedulerTest : public SocketTest {
 protected:
  static constexpr int kFd = 9;
  static constexpr uint32_t kStream = 257;
  // No more than an int holds, because writev returns its count as one.
  static constexpr size_t kPlenty = std::numeric_limits<int>::max();

  // Returns the bytes taken, 0 if none fit, or -1 without a ring. The bytes may be a temporary:
  // they are gone before the drain, so the buffer must keep its own copy.
  int Add(std::string_view bytes, int type = SOCK_STREAM, int fd = kFd) {
    const iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
    return scheduler_.AddSocketDataToBuffer(loop_, fd, &stream_, kConnectionId, kStream, type,
                                            &piece, 1);
  }
  // Runs `step` in one task, so that no drain comes between its calls, and then the drains. Returns
  // what the stream and the manager saw.
  Strings Step(const std::function<void()>& step) {
    RunOn(loop_, step);
    Flush(loop_);
    // Takes the log and empties it on the loop that writes it, so each step returns just its own
    // events.
    return RunOn(loop_, [&] { return std::exchange(stream_.events, {}); });
  }
  Strings Open(size_t room) {
    return Step([&] {
      stream_.room = room;
      scheduler_.dataSendCanWrite(loop_, kFd);
    });
  }
  int Buffered() { return scheduler_.GetConsumedWriteBufferSize(loop_, kFd); }

  base::MessageLoop* loop_ = ProtocolThread(2);
  LumoSocketBufferScheduler scheduler_;
  ScriptedStream stream_{link_.device().node()};
};

TEST_F(SchedulerTest, WritesThreeNodesAtATimeAndResumesInsideANode) {
  param_buffer_tcp_data.set(0);  // Datagram sockets may be buffering all the same.
  const std::string data = Pattern(4000);
  stream_.room = 100;
  Step([&] {
    // Each Add makes a node of its own, and the stream takes the first 100 bytes of the first one.
    for (size_t at = 0; at < data.size(); at += 1000) EXPECT_EQ(Add(data.substr(at, 1000)), 1000);
  });
  EXPECT_EQ(Buffered(), 3900);

  // The first write carries the 900 left of the first node and two whole ones, the second the last
  // 1000. Starting again at the node's beginning would repeat 100 bytes.
  EXPECT_EQ(Open(kPlenty), (Strings{"write 3", "write 1", "done 257"}));
  EXPECT_EQ(stream_.written, data);
  EXPECT_EQ(Buffered(), 0);
  EXPECT_TRUE(scheduler_.IsFdBufferEmpty(loop_, kFd));
}

TEST_F(SchedulerTest, CutsAStreamSendButNeverADatagram) {
  // Leaves 367'001 - 363'001 = 4000 bytes free, and the stream has no room yet, so nothing drains.
  Step([&] { Add(Pattern(363'001)); });
  const std::string data = Pattern(10'000);
  EXPECT_EQ(Step([&] { EXPECT_EQ(Add(data, SOCK_DGRAM), 0); }), Strings{"blocked 257"});
  EXPECT_EQ(Step([&] { EXPECT_EQ(Add(data), 4000); }), Strings{"blocked 257"});
  EXPECT_EQ(scheduler_.GetAvaliableWriteBufferSize(loop_, kFd), 0);

  // The blocked sender hears of room before the end of sending is reported.
  EXPECT_EQ(Open(kPlenty), (Strings{"write 2", "room 257", "done 257"}));
  EXPECT_EQ(stream_.written.substr(363'001), data.substr(0, 4000));
}

TEST_F(SchedulerTest, WakesASenderWhoseFirstDatagramWasRefused) {
  // Nothing was buffered, so no later drain could wake this sender; the wake-up has to come
  // without a write.
  EXPECT_EQ(Step([&] { EXPECT_EQ(Add(Pattern(400'000), SOCK_DGRAM), 0); }),
            (Strings{"blocked 257", "room 257"}));
}

TEST_F(SchedulerTest, DropsTheDataOfAStreamThatIsGone) {
  Step([&] { Add(Pattern(1000)); });
  stream_.gone = true;
  // The write takes nothing and reports EPROTO, after which the data is dropped and still reported
  // as done, so that nobody waits for it.
  EXPECT_EQ(Open(0), (Strings{"write 1", "done 257"}));
  EXPECT_EQ(Buffered(), 0);
}

TEST_F(SchedulerTest, SurvivesACloseAndANewOwnerInsideAWrite) {
  stream_.room = kPlenty;
  // The ring is closed and replaced while its own write is running. The three bytes then reported
  // belong to "old"; charged to the new ring, they would swallow "new".
  stream_.during_write = [&] {
    EXPECT_TRUE(scheduler_.CloseFdBuffer(loop_, kFd));
    Add("new");
  };
  Step([&] { Add("old"); });
  // The new ring's drain may be posted during the flush inside Step, so it gets another one.
  Flush(loop_);
  EXPECT_EQ(stream_.written, "oldnew");
  EXPECT_EQ(Buffered(), 0);
}

TEST_F(SchedulerTest, LeavesAReusedDescriptorToItsNewThread) {
  base::MessageLoop* const old_loop = loop_;
  stream_.room = kPlenty;
  // Adding and closing in one task leaves the drain already posted to find no ring.
  RunOn(old_loop, [&] {
    Add("old");
    scheduler_.CloseFdBuffer(loop_, kFd);
  });
  Flush(old_loop);
  loop_ = ProtocolThread(3);
  Step([&] {
    Add("new");
    // Runs the old thread's late drain while the new thread is still inside its task, before its
    // own drain. The old thread must leave the new ring alone.
    RunOn(old_loop, [&] { scheduler_.StartSendBufferedData(2, kFd); });
  });
  EXPECT_EQ(stream_.written, "new");
  // The write has to come from the thread that now owns the descriptor, not just carry the right
  // bytes.
  EXPECT_EQ(stream_.loop, loop_);
}

TEST_F(SchedulerTest, KnowsNoRingOfABadDescriptorOrAForeignLoop) {
  for (const int fd : {-1, 0, 20'001}) {
    EXPECT_EQ(Add("x", SOCK_DGRAM, fd), -1);
    EXPECT_TRUE(scheduler_.IsFdBufferEmpty(loop_, fd));
    EXPECT_FALSE(scheduler_.CloseFdBuffer(loop_, fd));
    EXPECT_EQ(scheduler_.GetAvaliableWriteBufferSize(loop_, fd), 0);
    EXPECT_EQ(scheduler_.GetConsumedWriteBufferSize(loop_, fd), 0);
    // Has no result to check; it only has to cope with a descriptor that has no ring.
    scheduler_.dataSendCanWrite(loop_, fd);
  }
  // Now the descriptor is valid and the loop is not one with rings: the buffered size is then -1,
  // where a bad descriptor gave 0.
  loop_ = QuicThreadPoolGetMessageLoop(0);
  EXPECT_EQ(Add("x"), -1);
  EXPECT_EQ(Buffered(), -1);
  EXPECT_TRUE(scheduler_.IsFdBufferEmpty(loop_, kFd));
}

}  // namespace
}  // namespace test
