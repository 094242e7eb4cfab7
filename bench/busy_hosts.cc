#include "busy_hosts.h"

#include <algorithm>
#include <deque>
#include <future>

#include "support/device/test_device.h"

namespace bench {
namespace {

using std::chrono::milliseconds;

// With one, the load program would be slower than the gateway.
constexpr int kThreads = 2;
constexpr size_t kNumberSize = 8;
// Long enough for delayed acknowledgements, so that a pause causes no retransmissions.
constexpr milliseconds kAfterRun(40);

// A sender, and what it has under way to its target.
struct Host {
  Host(test::DeviceLoop& loop, uint16_t port, test::DeviceOptions options)
      : device(loop, port, std::move(options)) {}

  void AimAt(uint32_t target, size_t size) {
    packet = test::LayerTwoPacket(target, device.host(),
                                  test::RandomBytes(size - test::kPacketHeaderSize));
  }
  std::string_view Packet(uint64_t number) {
    return packet.replace(test::kPacketHeaderSize, kNumberSize,
                          test::LittleEndian(number, kNumberSize));
  }
  void Send() {
    departures.push_back(Clock::now());
    device.SendFrame(test::stream_id::kStreamUp, Packet(arrived + departures.size()));
  }

  test::TestDevice device;
  std::string packet;
  uint64_t arrived = 0;
  std::deque<Clock::time_point> departures;
};

}  // namespace

// The hosts of one thread, of which each sends to the next.
class BusyHosts::Ring {
 public:
  Ring(const Rig& rig, uint32_t first_host, int count, size_t packet_size)
      : packet_size_(packet_size) {
    for (int i = 0; i < count; ++i) {
      hosts_.emplace_back(
          loop_, rig.port(),
          test::DeviceOptions{
              .host = first_host + i, .suite = rig.suite().number, .shared_socket = &socket_});
      hosts_.back().device.Connect();
    }
    AwaitAll([](const Host& host) { return host.device.connected(); }, "a host cannot connect");

    // The relay drops packets for a host that it does not know yet.
    for (Host& host : hosts_) {
      Join(host, host);
      host.Send();
    }
    AwaitArrivals();
    for (int i = 0; i < count; ++i) Join(hosts_[i], hosts_[(i + 1) % count]);
  }

  Result Run(const Load& load, Seconds duration) {
    result_ = {};
    paced_ = load.interval > Microseconds::zero();
    const Clock::time_point start = Clock::now();
    for (size_t turn = 0; Clock::now() - start < duration;) {
      if (paced_) {
        const auto due =
            static_cast<size_t>((Clock::now() - start) / load.interval * hosts_.size());
        for (; turn < due; ++turn) SendOne(hosts_[turn % hosts_.size()], load);
      } else {
        for (Host& host : hosts_) FillWindow(host, load);
      }
      loop_.RunOnce(milliseconds(1));
    }
    AwaitArrivals();
    result_.duration = Clock::now() - start;
    std::ignore = loop_.RunUntil([] { return false; }, kAfterRun);
    return std::move(result_);
  }

 private:
  static bool SendOne(Host& host, const Load& load) {
    const bool has_room = std::ssize(host.departures) < load.window;
    if (has_room) host.Send();
    return has_room;
  }

  static void FillWindow(Host& host, const Load& load) {
    while (SendOne(host, load)) {
    }
  }

  void Join(Host& sender, Host& receiver) {
    sender.AimAt(receiver.device.host(), packet_size_);
    receiver.device.SetDataHandler([this, &sender, &receiver] {
      receiver.device.TakeFrames(test::stream_id::kStreamDown,
                                 [&](std::string_view frame) { OnArrival(sender, frame); });
    });
  }

  void OnArrival(Host& sender, std::string_view frame) {
    if (sender.departures.empty() ||
        frame.substr(test::kFrameHeaderSize) != sender.Packet(sender.arrived + 1)) {
      intact_ = false;
      return;
    }
    if (paced_) result_.round_trips.push_back(Clock::now() - sender.departures.front());
    sender.departures.pop_front();
    ++sender.arrived;
    ++result_.packets;
  }

  void AwaitArrivals() {
    AwaitAll([this](const Host& host) { return host.departures.empty() || !intact_; },
             "a packet was lost");
    Require(intact_, "a packet was skipped, repeated, changed or out of turn");
  }

  template <typename Condition>
  void AwaitAll(const Condition& condition, const char* otherwise) {
    Require(loop_.RunUntil([&] { return std::ranges::all_of(hosts_, condition); }), otherwise);
  }

  const size_t packet_size_;
  test::DeviceLoop loop_;
  test::DeviceSocket socket_{loop_, test::DeviceSocket::Sending::kBatched};
  std::deque<Host> hosts_;
  bool paced_ = false;
  bool intact_ = true;
  Result result_;
};

BusyHosts::BusyHosts(const Rig& rig, uint32_t first_host, int count, size_t packet_size) {
  Require(packet_size >= test::kPacketHeaderSize + kNumberSize, "a packet too small to count");
  const int ring_size = (count + kThreads - 1) / kThreads;
  for (int made = 0; made < count; made += ring_size) {
    rings_.push_back(std::make_unique<Ring>(rig, first_host + made,
                                            std::min(ring_size, count - made), packet_size));
  }
}

BusyHosts::~BusyHosts() = default;

BusyHosts::Result BusyHosts::Run(const Load& load, Seconds duration) {
  std::vector<std::future<Result>> runs;
  for (const auto& ring : rings_) {
    runs.push_back(std::async(std::launch::async, &Ring::Run, ring.get(), load, duration));
  }
  Result total;
  for (auto& run : runs) {
    const Result part = run.get();
    total.packets += part.packets;
    total.duration = std::max(total.duration, part.duration);
    total.round_trips.insert(total.round_trips.end(), part.round_trips.begin(),
                             part.round_trips.end());
  }
  return total;
}

}  // namespace bench
