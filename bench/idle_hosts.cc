/*
 * Connects many devices over one loop and one shared socket, then drives that loop on a background
 * thread until Leave closes them all. The loop has one user at a time: the constructing thread
 * while connecting, the background thread afterwards, and the caller of Leave once that thread is
 * joined.
 */
#include "idle_hosts.h"

#include <algorithm>
#include <vector>

namespace bench {
namespace {

using std::chrono::milliseconds;

constexpr size_t kHellosUnderWay = 128;
// A close is sent only once, so the closes must not overrun the gateway's socket.
constexpr size_t kClosesPerMillisecond = 20;

}  // namespace

IdleHosts::IdleHosts(const Rig& rig, uint32_t first_host, int count) {
  for (int i = 0; i < count; ++i) {
    devices_.emplace_back(
        loop_, rig.port(),
        test::DeviceOptions{
            .host = first_host + i, .suite = rig.suite().number, .shared_socket = &socket_});
  }
  const Clock::time_point start = Clock::now();
  ConnectAll();
  time_to_connect_ = Clock::now() - start;

  thread_ = std::jthread([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) loop_.RunOnce(milliseconds(50));
  });
}

void IdleHosts::ConnectAll() {
  std::vector<test::TestDevice*> waiting;
  auto next = devices_.begin();
  const auto step = [&] {
    std::erase_if(waiting, [](const test::TestDevice* device) { return device->connected(); });
    // With 300 devices the first pass starts 128; later passes start only as many as have
    // connected since.
    for (; waiting.size() < kHellosUnderWay && next != devices_.end(); ++next) {
      next->Connect();
      waiting.push_back(&*next);
    }
    return waiting.empty();
  };
  Require(loop_.RunUntil(step), "a host cannot connect");
}

void IdleHosts::Leave() {
  // Assigning an empty jthread requests a stop and joins, so the devices and the loop are free for
  // this thread to use.
  thread_ = {};
  size_t closed = 0;
  for (test::TestDevice& device : devices_) {
    Require(device.connected(), "the gateway has dropped an idle host");
    device.Close();
    if (++closed % kClosesPerMillisecond != 0) continue;
    loop_.RunOnce(milliseconds(0));
    std::this_thread::sleep_for(milliseconds(1));
  }
  // With 45 hosts the loop runs after closes 20 and 40, so the last five still need this flush.
  socket_.Flush();
}

}  // namespace bench
