#pragma once

#include <cstdint>

#include "common/appSocket/poll/select_param.h"
#include "common/appSocket/poll/socket_mulit_poller_helper.h"

// Select for lumo descriptors. Owned by a socket manager. It keeps no state; any thread.
class LumoSocketSelectHelper {
 public:
  explicit LumoSocketSelectHelper(const LumoSocketManager* manager) : manager_(manager) {}

  // Returns the number of entries in the result sets. The exception set gets the descriptors that
  // have no socket. `nfds` is not used.
  int DoSelect(int nfds, SELECT_PARAM* param) const;
  // Ends the first select of that loop on the socket: 1 when there was one, -1 without a socket.
  int DoSelectCancel(int fd, base::MessageLoop* loop) const;

 private:
  void FillAllPollerInforByFdSet(const LumoFdSet& set, uint32_t event, LumoFdSet& except_out,
                                 PollStatusMap& sockets) const;
  // Without a socket for a descriptor that has none, which joins `except_out`.
  PolledSocket GetPollerStatusByFd(int fd, LumoFdSet& except_out) const;
  static int CopySelectResult(SELECT_PARAM* param, SelectSets results);
  static void DumpDoSelectInfor(const char* description, const SELECT_PARAM* param);
  static void DumpAllFdStatusInfor(const PollStatusMap& sockets);

  const LumoSocketManager* const manager_;
};
