#include "platform/linux/atspi_tree_cache.h"

#include <algorithm>

namespace vek {

AtspiTreeCache::AtspiTreeCache(AtspiNodeReader& reader, std::optional<std::vector<AtspiNode>> items,
                               int timeoutMs)
    : reader_(reader), timeoutMs_(timeoutMs) {
    if (!items) {
        return;
    }
    std::map<AtspiRef, std::vector<std::pair<std::int32_t, AtspiRef>>> children;
    for (AtspiNode& item : *items) {
        AtspiRef ref = item.ref;
        if (item.parent) {
            children[*item.parent].emplace_back(item.indexInParent, ref);
        }
        nodes_.emplace(ref, std::make_shared<AtspiNode>(std::move(item)));
    }
    for (auto& [parent, list] : children) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Depth-first from every object whose parent the cache does not hold (the application root), with an
    // explicit stack: the order the projection's walk takes, and no recursion on a deep tree.
    std::vector<AtspiRef> stack;
    for (const auto& [ref, node] : nodes_) {
        if (!node->parent || !nodes_.contains(*node->parent)) {
            stack.push_back(ref);
        }
    }
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
        AtspiRef ref = stack.back();
        stack.pop_back();
        if (position_.contains(ref)) {
            continue;  // a cycle or a shared child: once is enough
        }
        position_.emplace(ref, order_.size());
        order_.push_back(ref);
        auto found = children.find(ref);
        if (found != children.end()) {
            for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
                stack.push_back(it->second);
            }
        }
    }
}

void AtspiTreeCache::noteChildren(const std::shared_ptr<AtspiNode>& node) {
    if (!node->children) {
        return;
    }
    for (std::size_t i = 0; i < node->children->size(); ++i) {
        const AtspiRef& child = (*node->children)[i];
        if (!position_.contains(child)) {
            siblings_.insert_or_assign(child, std::pair{node, i});
        }
    }
}

const AtspiNode* AtspiTreeCache::known(const AtspiRef& ref) const {
    auto found = nodes_.find(ref);
    return found == nodes_.end() ? nullptr : found->second.get();
}

std::shared_ptr<const AtspiNode> AtspiTreeCache::node(const AtspiRef& ref, AXError& error) {
    error = axerror::kSuccess;
    auto found = nodes_.find(ref);
    if (found != nodes_.end() && found->second->detailed) {
        return found->second;
    }
    auto position = position_.find(ref);
    if (found != nodes_.end() && position != position_.end()) {
        std::vector<AtspiNode*> burst{found->second.get()};
        for (std::size_t i = position->second + 1; i < order_.size() && burst.size() < burst_; ++i) {
            AtspiNode* next = nodes_.at(order_[i]).get();
            if (!next->detailed) {
                burst.push_back(next);
            }
        }
        burst_ = std::min(burst_ * 2, kLargestBurst);
        std::vector<AXError> errors = reader_.detail(burst, timeoutMs_);
        for (AtspiNode* detailed : burst) {
            if (detailed->detailed) {
                noteChildren(nodes_.at(detailed->ref));
            }
        }
        error = errors.front();
        if (error != axerror::kSuccess) {
            return nullptr;
        }
        return found->second;
    }
    std::vector<AtspiRef> family{ref};
    if (auto sibling = siblings_.find(ref); sibling != siblings_.end()) {
        const std::vector<AtspiRef>& all = *sibling->second.first->children;
        for (std::size_t i = sibling->second.second + 1; i < all.size() && family.size() < burst_; ++i) {
            if (!nodes_.contains(all[i])) {
                family.push_back(all[i]);
            }
        }
        burst_ = std::min(burst_ * 2, kLargestBurst);
    }
    std::vector<AtspiNodeReader::Result> read = reader_.read(family, timeoutMs_);
    std::shared_ptr<AtspiNode> asked;
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i].error != axerror::kSuccess) {
            if (i == 0) {
                error = read[i].error;
                return nullptr;
            }
            continue;  // read again, and failed for itself, when the walk gets there
        }
        auto stored = std::make_shared<AtspiNode>(std::move(read[i].node));
        nodes_.insert_or_assign(family[i], stored);
        noteChildren(stored);
        if (i == 0) {
            asked = stored;
        }
    }
    return asked;
}

}  // namespace vek
