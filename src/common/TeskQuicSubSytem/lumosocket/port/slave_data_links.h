#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "common/SharedOutInterface/socket_event.h"

namespace base {
class MessageLoop;
}

class LumoSocketLowPort;

// The least number of threads that the per-thread reports cover.
inline constexpr int MAX_SYSTEM_THREAD_NUM = 20;

struct SlaveWorkModeConfig {
  static constexpr int kMaxSlaveCount = 9;

  int32_t slave_cnt_ = 1;  // With the master, which is link 0.
  int32_t dl_cnt_ = 1;     // The first links, which carry the port's packets; none is uplink-only.
  std::array<UniqueFdDirection, kMaxSlaveCount> slave_direction_{kDirectionDUL};
};

// One layer-1 link.
struct SlaveInfo {
  std::atomic<UniqueFdDirection> direction_ = kDirectionNone;
  std::atomic<uint64_t> node_id_ = 0;  // 0 until the link is enabled.
  std::atomic<bool> can_write_ = false;
  std::atomic<bool> process_task_flag_ = true;              // No drain is outstanding.
  std::atomic<base::MessageLoop*> message_loop_ = nullptr;  // Not used for link 0.
};

// The layer-1 links of the layer-2 packet port, and which of them each layer-2 thread sends over.
// Part of the port. Any thread may use it, and it may be configured beside live traffic.
class SlaveDataLinks {
 public:
  static constexpr int kLinkCount = 8;

  explicit SlaveDataLinks(const LumoSocketLowPort* port) : port_(port) {}

  void SetDataLinkConfig(const SlaveWorkModeConfig& config);
  void EnableSlaveDataLink(uint64_t node_id, int slave_index, base::MessageLoop* loop);
  // Only logs: a link stays for good.
  void RemoveSlaveDataLink(uint64_t node_id);

  // The link of the calling thread.
  int GetCorrespondSlaveIdx() const;
  base::MessageLoop* GetCorrespondSlaveLayerOneNodeLoop() const;

  // Null for an index that names no link.
  const SlaveInfo* GetSlaveInfoBySlaveId(int slave_index) const;
  bool IsEnabled(int slave_index) const;
  bool IsSlaveLoop(const base::MessageLoop* loop) const;
  bool LayerOneCanWrite(int slave_index) const;

  // The link must be enabled.
  uint64_t GetCorrespondSlaveNodeId(int slave_index) const;

  // The index must name a link.
  void SetLayerOneWriteBlock(int slave_index) { slaves_.at(slave_index).can_write_ = false; }
  void SetLayerOneCanWrite(int slave_index) { slaves_.at(slave_index).can_write_ = true; }
  bool CanSlaveProcessTask(int slave_index) const {
    return slaves_.at(slave_index).process_task_flag_;
  }
  void SetSlaveProcessTaskFlag(int slave_index, bool idle) {
    slaves_.at(slave_index).process_task_flag_ = idle;
  }

 private:
  // Deals any number of threads out to the downlinks in turn.
  struct ThreadMap {
    int operator[](int thread_index) const { return thread_index % downlink_count; }

    std::atomic<int> downlink_count = 1;
  };

  const LumoSocketLowPort* const port_;
  ThreadMap thread_to_slave_;
  std::array<SlaveInfo, kLinkCount> slaves_;
};
