#pragma once

class LumoBaseSocket;

// Hears the events of the sockets that it was added to, which hold it weakly.
class SocketEvtObserverInterface {
 public:
  // On any thread, under the socket's `socket_lock_`, so it may ask the socket only for its
  // descriptor. The observer's destructor may run in the same place.
  virtual void NotifyEvt(LumoBaseSocket* socket, int event, int flag) = 0;

 protected:
  ~SocketEvtObserverInterface() = default;
};
