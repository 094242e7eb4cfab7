#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_packet_batch.h"

#include <cstring>
#include <span>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "net/quic/connection/quic_packet_writer.h"

namespace {

// What the port gives for a datagram that it refused for now.
constexpr int kSendBlocked = -1;

std::unique_ptr<TeskPacketBatch>& ThreadBatch() {
  thread_local std::unique_ptr<TeskPacketBatch> batch;
  return batch;
}

}  // namespace

TeskPacketBatch& TeskPacketBatch::Current() {
  std::unique_ptr<TeskPacketBatch>& batch = ThreadBatch();
  if (!batch) batch = std::make_unique<TeskPacketBatch>();
  return *batch;
}

void TeskPacketBatch::FlushCurrent() {
  if (const std::unique_ptr<TeskPacketBatch>& batch = ThreadBatch()) batch->Flush();
}

TeskPacketBatch::TeskPacketBatch()
    : buffers_(std::make_unique<std::array<char, net::kMaxPacketSize>[]>(kCapacity)),
      flush_task_(base::Bind(&TeskPacketBatch::FlushFromTask, base::Unretained(this))) {}

// At the end of the thread, whose loop and engines may be gone: what is left is dropped.
TeskPacketBatch::~TeskPacketBatch() = default;

void TeskPacketBatch::Add(TeskEpollProxy* proxy, base::WeakPtr<net::QuicPacketWriter> writer,
                          int fd, TeskLowSocketPriority priority, const char* data, size_t length,
                          const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                          const base::Callback<void(int)>& callback) {
  CHECK(length <= net::kMaxPacketSize);
  if (proxy != proxy_) Flush();
  proxy_ = proxy;
  const size_t index = count_++;
  char* const copy = buffers_[index].data();
  std::memcpy(copy, data, length);
  entries_[index] = {std::move(writer), peer_address};
  datagrams_[index] = {.fd = fd,
                       .priority = priority,
                       .data = copy,
                       .length = static_cast<int>(length),
                       .self_address = &self_address,
                       .peer_address = &entries_[index].peer_address,
                       .callback = &callback};
  if (count_ == kCapacity) return Flush();
  if (flush_posted_) return;
  flush_posted_ = true;
  base::MessageLoop::current()->PostTask(FROM_HERE, flush_task_);
}

void TeskPacketBatch::FlushFromTask() {
  flush_posted_ = false;
  Flush();
}

void TeskPacketBatch::Flush() {
  if (count_ == 0) return;
  proxy_->udpSendBatch(std::span(datagrams_).first(count_));
  ReportRefusals();
  for (size_t i = 0; i < count_; ++i) entries_[i] = {};
  count_ = 0;
}

// The writer is told on this thread and without re-entering it: it only notes that it is blocked.
// Another failure reaches its connection from a task, as the write-unblock callback would bring it.
void TeskPacketBatch::ReportRefusals() {
  for (size_t i = 0; i < count_; ++i) {
    const PortDatagram& datagram = datagrams_[i];
    if (datagram.result >= 0) continue;
    net::QuicPacketWriter* const writer = entries_[i].writer.get();
    if (!writer) continue;
    if (datagram.result == kSendBlocked) {
      writer->SetWriteBlock();
      continue;
    }
    // A writer that goes while its loop ends has no connection left to tell.
    base::MessageLoop* const loop = base::MessageLoop::current();
    if (!loop) continue;
    loop->PostTask(FROM_HERE, [callback = *datagram.callback, result = datagram.result] {
      callback.Run(result);
    });
  }
}
