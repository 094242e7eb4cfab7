#pragma once

#include <string>

namespace kry {

// A random UUID in its lower-case text form of 36 characters.
std::string gen_uuid();

// The first two of every four characters of such a text: 16 in all, two of them hyphens.
std::string gen_uuid16();

}  // namespace kry
