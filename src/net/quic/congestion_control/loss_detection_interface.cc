/*
 * Creates the loss detector for a type and hands its ownership to the caller.
 */
#include "net/quic/congestion_control/loss_detection_interface.h"

#include "base/logging.h"
#include "net/quic/congestion_control/loss_algorithms.h"

namespace net {

std::unique_ptr<LossDetectionInterface> LossDetectionInterface::Create(LossDetectionType type) {
  switch (type) {
    case kNack:
      return std::make_unique<TCPLossAlgorithm>();
    case kTime:
      return std::make_unique<TimeLossAlgorithm>();
  }
  // Only a value outside the enumerators gets here, for example one cast from an integer.
  LOG(ERROR) << "Unknown loss detection algorithm:" << static_cast<int>(type);
  return nullptr;
}

}  // namespace net
