#pragma once

#include "base/strings/stringpiece.h"

namespace base {

// True when the whole of `eval` matches `pattern`, in which '*' stands for any number of
// characters, '?' for one or none, and a backslash makes the next character literal. A match that
// needs more than 16 wildcards fails.
bool MatchPattern(StringPiece eval, StringPiece pattern);
bool MatchPattern(StringPiece16 eval, StringPiece16 pattern);

}  // namespace base
