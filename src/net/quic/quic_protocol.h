#pragma once

// The vocabulary of the QUIC layer. Include a single one of these where that is enough.

#include "net/quic/packet_number_queue.h"
#include "net/quic/quic_error_codes.h"
#include "net/quic/quic_frames.h"
#include "net/quic/quic_packets.h"
#include "net/quic/quic_tag.h"
#include "net/quic/quic_time.h"
#include "net/quic/quic_types.h"
#include "net/quic/quic_versions.h"
#include "net/quic/retransmittable_frames.h"
