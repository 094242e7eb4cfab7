#include "common/appSocket/socket/stream_key.h"

#include <ostream>

std::ostream& operator<<(std::ostream& stream, const StreamKey& key) {
  return stream << std::hex << "connection_id = 0x" << key.connection_id << ", stream_id=0x"
                << key.stream_id << std::dec;
}
