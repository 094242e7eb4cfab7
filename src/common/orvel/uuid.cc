#include "common/orvel/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kry {

std::string gen_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

std::string gen_uuid16() {
  constexpr size_t kLength = 16;
  const std::string uuid = gen_uuid();
  std::string text;
  for (size_t position = 0; text.size() < kLength; position += 4) text.append(uuid, position, 2);
  return text;
}

}  // namespace kry
