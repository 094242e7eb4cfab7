#include "runtests/relay_simulator_link.h"

#include <sys/socket.h>

#include <utility>

#include "base/eintr.h"
#include "base/logging.h"

using base::MessageLoopForIO;
using ReadResult = RelayPacketFormat::RelayPacketSequence::ReadResult;

RelaySimulatorLink::RelaySimulatorLink(base::ScopedFD socket, Delegate* delegate)
    : socket_(std::move(socket)), delegate_(delegate) {
  CHECK(MessageLoopForIO::current()->WatchFileDescriptor(
      socket_.get(), /*persistent=*/true, MessageLoopForIO::Mode::kRead, &read_watch_, this));
}

void RelaySimulatorLink::OnFileCanReadWithoutBlocking(int fd) {
  const ReadResult result = input_.ReadSocket(fd);
  while (input_.doParse(0)) {
  }
  delegate_->OnInputHandled();
  if (result == ReadResult::kDrained) return;
  read_watch_.StopWatchingFileDescriptor();
  write_watch_.StopWatchingFileDescriptor();
  delegate_->OnLinkClosed(*this);
}

bool RelaySimulatorLink::ProcessAndForwardPacket(TcpRelayPacket* message, int /*arg*/) {
  delegate_->OnMessage(*this, *message);
  return true;
}

void RelaySimulatorLink::Flush() {
  while (written_ < output_.size()) {
    const ssize_t sent = base::RetryOnEintr([&] {
      return send(socket_.get(), output_.data() + written_, output_.size() - written_,
                  MSG_NOSIGNAL);
    });
    if (sent >= 0) {
      written_ += sent;
      continue;
    }
    // After any other error the reading side finds the link closed.
    if (errno != EAGAIN) break;
    if (written_ > output_.size() / 2) output_.erase(0, std::exchange(written_, 0));
    CHECK(MessageLoopForIO::current()->WatchFileDescriptor(
        socket_.get(), /*persistent=*/false, MessageLoopForIO::Mode::kWrite, &write_watch_, this));
    return;
  }
  output_.clear();
  written_ = 0;
}
