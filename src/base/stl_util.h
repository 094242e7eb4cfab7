#pragma once

// Unqualified, because the text of a failed CHECK repeats the name as it is written.
template <typename Collection, typename Key>
bool ContainsKey(const Collection& collection, const Key& key) {
  return collection.contains(key);
}
