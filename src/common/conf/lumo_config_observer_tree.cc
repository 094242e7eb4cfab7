#include "common/conf/lumo_config_observer_tree.h"

#include <utility>

#include "base/logging.h"
#include "common/orvel/text_util.h"

namespace kry {

LumoConfigObserverTreeNode::LumoConfigObserverTreeNode(LumoConfigObserverTreeNode* parent,
                                                       std::string name)
    : parent_(parent ? parent : this), name_(std::move(name)) {}

LumoConfigObserverTreeNode::~LumoConfigObserverTreeNode() {
  LOG(INFO) << " LumoConfigObserverTreeNode[" << name_ << "]:" << this << " destructed!!!";
}

void LumoConfigObserverTreeNode::AddObserver_NS(LumoConfigObserver* observer) {
  observers_.push_back(observer);
  observers_.unique();
}

void LumoConfigObserverTreeNode::RemoveObserver_NS(LumoConfigObserver* observer) {
  observers_.remove(observer);
}

LumoConfigObserverTreeNode* LumoConfigObserverTree::GetOrAddNode(const std::string& name) {
  LumoConfigObserverTreeNode* node = &root_;
  for (const std::string& seg : SplitString(name, '.')) {
    CHECK(seg != "*") << " * Not allowed";
    auto& child = node->children_[seg];
    if (!child) child = std::make_unique<LumoConfigObserverTreeNode>(node, seg);
    node = child.get();
    VLOG(1) << "GetOrAddNodenode[" << seg << "]:" << node;
  }
  return node;
}

LumoConfigObserverTreeNode* LumoConfigObserverTree::FindNode(const std::string& name) {
  LumoConfigObserverTreeNode* node = &root_;
  for (const std::string& seg : SplitString(name, '.')) {
    const auto child = node->children_.find(seg);
    if (seg == "*" || child == node->children_.end()) return nullptr;
    node = child->second.get();
    LOG(INFO) << "FindNode seg: " << seg << node;
  }
  return node;
}

std::list<LumoConfigObserver*> LumoConfigObserverTree::FindAllObservers(const std::string& name) {
  const LumoConfigObserverTreeNode* node = FindNode(name);
  if (!node) {
    LOG(INFO) << "FindAllObservers Did not find config[" << name << "]!!!";
    return {};
  }
  std::list<LumoConfigObserver*> observers;
  for (; node != &root_; node = node->parent_) {
    observers.insert(observers.end(), node->observers_.begin(), node->observers_.end());
  }
  return observers;
}

}  // namespace kry
