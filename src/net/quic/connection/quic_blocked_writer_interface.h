#pragma once

namespace net {

// Something that waits for a blocked socket. Called on its protocol thread.
class QuicBlockedWriterInterface {
 public:
  virtual ~QuicBlockedWriterInterface() = default;

  // The socket takes data again. Call the writer's SetWritable() first.
  virtual void OnCanWrite() = 0;
};

}  // namespace net
