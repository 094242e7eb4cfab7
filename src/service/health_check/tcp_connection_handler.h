#pragma once

namespace health_check {

// Serves the connections of one listening address, on the listener thread. The server closes the
// descriptors; a handler never does.
class TcpConnectionHandler {
 public:
  // A connection was accepted. False closes it.
  virtual bool setup(int fd) = 0;
  // The connection is readable. False ends it.
  virtual bool handle(int fd) = 0;
  // The connection ends.
  virtual void finish(int fd) = 0;

 protected:
  ~TcpConnectionHandler() = default;
};

// Holds a connection open and answers nothing: the successful connect is the whole check.
class TcpPeekHandler final : public TcpConnectionHandler {
 public:
  bool setup(int) override { return true; }
  bool handle(int fd) override;
  void finish(int) override {}
};

}  // namespace health_check
