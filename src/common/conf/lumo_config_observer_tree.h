#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

namespace kry {

class LumoConfigObserver;

// One segment of a dotted name with its observers. Owned by its parent node. "_NS" marks operations
// that take no lock of their own.
class LumoConfigObserverTreeNode {
 public:
  // A null `parent` makes a root, which is its own parent.
  LumoConfigObserverTreeNode(LumoConfigObserverTreeNode* parent, std::string name);
  ~LumoConfigObserverTreeNode();

  // Adding the same observer twice in a row lists it once.
  void AddObserver_NS(LumoConfigObserver* observer);
  void RemoveObserver_NS(LumoConfigObserver* observer);

 private:
  friend class LumoConfigObserverTree;

  LumoConfigObserverTreeNode* const parent_;
  const std::string name_;
  std::map<std::string, std::unique_ptr<LumoConfigObserverTreeNode>> children_;
  std::list<LumoConfigObserver*> observers_;
};

// The observers of the configuration store, by dotted name. Owned by the store, whose observer lock
// guards it. Nodes are never removed.
class LumoConfigObserverTree {
 public:
  // A segment "*" is fatal.
  LumoConfigObserverTreeNode* GetOrAddNode(const std::string& name);
  LumoConfigObserverTreeNode* FindNode(const std::string& name);

  // The observers of the name, then those of each shorter prefix. None when the name has no node.
  std::list<LumoConfigObserver*> FindAllObservers(const std::string& name);

 private:
  LumoConfigObserverTreeNode root_{nullptr, ""};
};

}  // namespace kry
