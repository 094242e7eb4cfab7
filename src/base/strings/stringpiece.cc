#include "base/strings/stringpiece.h"

#include <ostream>

namespace base {

std::ostream& operator<<(std::ostream& out, const StringPiece& piece) {
  if (piece.empty()) return out;
  return out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
}

void PrintTo(const StringPiece& piece, std::ostream* out) { *out << piece; }

}  // namespace base
