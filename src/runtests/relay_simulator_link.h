#pragma once

#include <string>

#include "base/files/scoped_file.h"
#include "base/message_loop/message_loop_for_io.h"
#include "common/TeskQuicSubSytem/relay/relay_packet_sequence.h"

// The simulator's end of the connection from one gateway. Owned by the simulator; its thread only.
class RelaySimulatorLink final : public base::MessageLoopForIO::Watcher, public RelayPacketProcess {
 public:
  class Delegate {
   public:
    virtual void OnMessage(RelaySimulatorLink& link, TcpRelayPacket& message) = 0;
    // All that had arrived is handled: the time to flush.
    virtual void OnInputHandled() = 0;
    // The link is silent from now on, and may be destroyed once this call has returned.
    virtual void OnLinkClosed(RelaySimulatorLink& link) = 0;

   protected:
    ~Delegate() = default;
  };

  // The socket must be non-blocking.
  RelaySimulatorLink(base::ScopedFD socket, Delegate* delegate);

  void Queue(base::ByteSpan message) { output_ += base::AsChars(message); }
  // What the socket does not take is written when it has room again.
  void Flush();

 private:
  void OnFileCanReadWithoutBlocking(int fd) override;
  void OnFileCanWriteWithoutBlocking(int /*fd*/) override { Flush(); }
  bool ProcessAndForwardPacket(TcpRelayPacket* message, int arg) override;

  const base::ScopedFD socket_;
  Delegate* const delegate_;
  RelayPacketFormat::RelayPacketSequence input_{this};
  std::string output_;
  size_t written_ = 0;  // Of `output_`.
  base::MessageLoopForIO::FileDescriptorWatcher read_watch_;
  base::MessageLoopForIO::FileDescriptorWatcher write_watch_;
};
