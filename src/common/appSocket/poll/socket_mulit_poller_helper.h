#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/appSocket/api/lumo_socket_types.h"

class LumoBaseSocket;
class LumoSocketManager;
class SockePollerSyncObject;

// A socket that a select call names. The call holds it to the end, so that it can unregister from
// one that has been closed meanwhile.
struct PolledSocket {
  std::shared_ptr<LumoBaseSocket> socket;
  uint32_t word = 0;  // Its status as last seen, with the call's interest bits.
};
using PollStatusMap = std::map<int, PolledSocket>;

struct SelectSets {
  LumoFdSet read;
  LumoFdSet write;
  LumoFdSet except;
};

// Runs one select call: a first look, the wait, and a second look. On that call's stack.
class SocketMulitPollerHelper {
 public:
  explicit SocketMulitPollerHelper(const LumoSocketManager* manager) : manager_(manager) {}

  // Returns how many readable and writable descriptors it added to `out`.
  int doMultiPoll(const SelectSets& in, SelectSets& out, PollStatusMap& sockets, int timeout_ms);

  static std::unique_ptr<SockePollerSyncObject> CreateSyncObject(int timeout_ms);
  static int GetSelectedCount(const SelectSets& in, SelectSets& out, const PollStatusMap& sockets);
  void SetMultiSocketPoller(SockePollerSyncObject* waiter, const PollStatusMap& sockets,
                            const LumoFdSet& except_in, LumoFdSet& except_out) const;
  static void RemoveAndUpdateSocketPoller(SockePollerSyncObject* waiter, PollStatusMap& sockets);
  static void UpdateMultiSocketStatus(PollStatusMap& sockets);

 private:
  const LumoSocketManager* const manager_;
};
