#pragma once

#include <cstddef>

#include "net/quic/quic_protocol.h"

namespace net {

// Message tags.
inline constexpr QuicTag kCHLO = MakeQuicTag('C', 'H', 'L', 'O');  // Client hello
inline constexpr QuicTag kSHLO = MakeQuicTag('S', 'H', 'L', 'O');  // Accepting answer
inline constexpr QuicTag kREJ = MakeQuicTag('R', 'E', 'J', 0);     // Rejection
inline constexpr QuicTag kSCFG = MakeQuicTag('S', 'C', 'F', 'G');  // Server configuration
inline constexpr QuicTag kPRST = MakeQuicTag('P', 'R', 'S', 'T');  // Public reset

// Key exchange and packet protection.
inline constexpr QuicTag kC255 = MakeQuicTag('C', '2', '5', '5');  // X25519
inline constexpr QuicTag kNULN = MakeQuicTag('N', 'U', 'L', 'N');  // No protection
inline constexpr QuicTag kAESG = MakeQuicTag('A', 'E', 'S', 'G');  // AES-128-GCM
inline constexpr QuicTag kCC12 = MakeQuicTag('C', 'C', '1', '2');  // AES-128-GCM as well
inline constexpr QuicTag kSM4G = MakeQuicTag('S', 'M', '4', 'G');  // SM4-CTR with an HMAC-SM3 tag

// Connection options.
inline constexpr QuicTag kAFCW = MakeQuicTag('A', 'F', 'C', 'W');
inline constexpr QuicTag kIFW5 = MakeQuicTag('I', 'F', 'W', '5');
inline constexpr QuicTag kIFW6 = MakeQuicTag('I', 'F', 'W', '6');
inline constexpr QuicTag kIFW7 = MakeQuicTag('I', 'F', 'W', '7');
inline constexpr QuicTag kTBBR = MakeQuicTag('T', 'B', 'B', 'R');
inline constexpr QuicTag kRENO = MakeQuicTag('R', 'E', 'N', 'O');
inline constexpr QuicTag kBYTE = MakeQuicTag('B', 'Y', 'T', 'E');
inline constexpr QuicTag kIW03 = MakeQuicTag('I', 'W', '0', '3');
inline constexpr QuicTag kIW10 = MakeQuicTag('I', 'W', '1', '0');
inline constexpr QuicTag kIW20 = MakeQuicTag('I', 'W', '2', '0');
inline constexpr QuicTag kIW50 = MakeQuicTag('I', 'W', '5', '0');
inline constexpr QuicTag k1CON = MakeQuicTag('1', 'C', 'O', 'N');
inline constexpr QuicTag kNCON = MakeQuicTag('N', 'C', 'O', 'N');
inline constexpr QuicTag kNTLP = MakeQuicTag('N', 'T', 'L', 'P');
inline constexpr QuicTag kNRTO = MakeQuicTag('N', 'R', 'T', 'O');
inline constexpr QuicTag kTIME = MakeQuicTag('T', 'I', 'M', 'E');
inline constexpr QuicTag kMIN1 = MakeQuicTag('M', 'I', 'N', '1');
inline constexpr QuicTag kMIN4 = MakeQuicTag('M', 'I', 'N', '4');
inline constexpr QuicTag kTLPR = MakeQuicTag('T', 'L', 'P', 'R');
inline constexpr QuicTag kFSTR = MakeQuicTag('F', 'S', 'T', 'R');
inline constexpr QuicTag kFSPA = MakeQuicTag('F', 'S', 'P', 'A');
inline constexpr QuicTag kFRTT = MakeQuicTag('F', 'R', 'T', 'T');
inline constexpr QuicTag kMTUH = MakeQuicTag('M', 'T', 'U', 'H');
inline constexpr QuicTag kMTUL = MakeQuicTag('M', 'T', 'U', 'L');

// Values of a hello.
inline constexpr QuicTag kVER = MakeQuicTag('V', 'E', 'R', 0);     // Versions
inline constexpr QuicTag kSNI = MakeQuicTag('S', 'N', 'I', 0);     // Server name
inline constexpr QuicTag kUAID = MakeQuicTag('U', 'A', 'I', 'D');  // User agent
inline constexpr QuicTag kAEAD = MakeQuicTag('A', 'E', 'A', 'D');  // Packet protections
inline constexpr QuicTag kKEXS = MakeQuicTag('K', 'E', 'X', 'S');  // Key exchanges
inline constexpr QuicTag kPDMD = MakeQuicTag('P', 'D', 'M', 'D');  // Proof demands
inline constexpr QuicTag kCOPT = MakeQuicTag('C', 'O', 'P', 'T');  // Connection options
inline constexpr QuicTag kICSL = MakeQuicTag('I', 'C', 'S', 'L');  // Idle connection state lifetime
inline constexpr QuicTag kSCLS = MakeQuicTag('S', 'C', 'L', 'S');  // Silent close
inline constexpr QuicTag kMSPC = MakeQuicTag('M', 'S', 'P', 'C');  // Most streams per connection
inline constexpr QuicTag kTCID = MakeQuicTag('T', 'C', 'I', 'D');  // Bytes of connection id
inline constexpr QuicTag kIRTT = MakeQuicTag('I', 'R', 'T', 'T');  // Initial round-trip time
inline constexpr QuicTag kSWND = MakeQuicTag('S', 'W', 'N', 'D');  // Initial congestion window
inline constexpr QuicTag kSFCW = MakeQuicTag('S', 'F', 'C', 'W');  // Initial stream window
inline constexpr QuicTag kCFCW = MakeQuicTag('C', 'F', 'C', 'W');  // Initial session window
inline constexpr QuicTag kSRBF = MakeQuicTag('S', 'R', 'B', 'F');  // Socket receive buffer
inline constexpr QuicTag kPAD = MakeQuicTag('P', 'A', 'D', 0);     // Padding

// Values of a public reset.
inline constexpr QuicTag kRNON = MakeQuicTag('R', 'N', 'O', 'N');  // Nonce proof
inline constexpr QuicTag kRSEQ = MakeQuicTag('R', 'S', 'E', 'Q');  // Rejected packet number
inline constexpr QuicTag kCADR = MakeQuicTag('C', 'A', 'D', 'R');  // Client address

// Connection option n of a hello travels under the tag kConnectionOptionTagBase + n.
inline constexpr QuicTag kConnectionOptionTagBase = 0x525355;

// The most entries of one handshake message, the padding entry included.
inline constexpr size_t kMaxEntries = 128;
// A serialised message: its tag and entry count, a tag and end offset for each entry, the values.
inline constexpr size_t kHandshakeHeaderSize = 8;
inline constexpr size_t kHandshakeIndexEntrySize = 8;

}  // namespace net
