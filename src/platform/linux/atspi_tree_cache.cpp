#include "platform/linux/atspi_tree_cache.h"

#include <algorithm>
#include <utility>

namespace vek {

AtspiTreeCache::AtspiTreeCache(AtspiNodeReader& reader, std::optional<std::vector<AtspiNode>> items,
                               int timeoutMs, std::int64_t maxVisits)
    : reader_(reader), timeoutMs_(timeoutMs) {
    if (maxVisits > 0) {
        largestBurst_ = std::min(kLargestBurst, static_cast<std::size_t>(maxVisits) + 1);
        burst_ = std::min(burst_, largestBurst_);
        longestListed_ = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(2 * (maxVisits + 1), kListedWhole, AtspiNodeReader::kMaxChildren));
    }
    if (!items) {
        return;
    }
    // Built on positions in `held` rather than on references: a reference is two strings to copy and
    // hash, and thousands of objects would pay that several times over.
    std::vector<std::shared_ptr<AtspiNode>> held;
    held.reserve(items->size());
    nodes_.reserve(items->size());
    for (AtspiNode& item : *items) {
        auto node = std::make_shared<AtspiNode>(std::move(item));
        if (nodes_.emplace(node->ref, node).second) {  // a reference listed twice counts once
            held.push_back(std::move(node));
        }
    }
    std::unordered_map<const AtspiNode*, std::size_t> index;
    index.reserve(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        index.emplace(held[i].get(), i);
    }
    constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
    std::vector<std::size_t> parents(held.size(), kNoParent);
    std::vector<std::vector<std::pair<std::int32_t, std::size_t>>> children(held.size());
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (!held[i]->parent) {
            continue;
        }
        if (auto parent = nodes_.find(*held[i]->parent); parent != nodes_.end()) {
            parents[i] = index.at(parent->second.get());
            children[parents[i]].emplace_back(held[i]->indexInParent, i);
        }
    }
    for (auto& list : children) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // A node needs no GetChildren when the cache holds each of the children it counts, at the indices 0 to
    // count - 1, one each: a leaf, and most containers. Where the cache's places are not that (GTK's header
    // bar lists children the cache places elsewhere), or a menu's count and that of an object that
    // manages its descendants may be wrong (they are read live), the children are asked for.
    for (std::size_t i = 0; i < held.size(); ++i) {
        AtspiNode& node = *held[i];
        if (AtspiNodeReader::childrenByIndex(node) || AtspiNodeReader::countsUnreliably(node.role)) {
            continue;
        }
        const auto& list = children[i];
        if (list.empty()) {
            if (node.childCount == 0) {
                node.children.emplace();
            }
            continue;
        }
        bool complete = std::cmp_equal(list.size(), node.childCount);
        for (std::size_t k = 0; complete && k < list.size(); ++k) {
            complete = std::cmp_equal(list[k].first, k);
        }
        if (complete) {
            std::vector<AtspiRef>& known = node.children.emplace();
            known.reserve(list.size());
            for (const auto& [place, child] : list) {
                known.push_back(held[child]->ref);
            }
        }
    }
    // Depth-first from every object whose parent the cache does not hold (the application root), with an
    // explicit stack: the order the projection's walk takes, and no recursion on a deep tree.
    std::vector<std::pair<std::size_t, int>> stack;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (parents[i] == kNoParent) {
            stack.emplace_back(i, 0);
        }
    }
    // Roots in the order of their references (the hashed map has none), the first on top.
    std::sort(stack.begin(), stack.end(),
              [&](const auto& a, const auto& b) { return held[b.first]->ref < held[a.first]->ref; });
    std::vector<bool> placed(held.size(), false);
    order_.reserve(held.size());
    position_.reserve(held.size());
    while (!stack.empty()) {
        auto [i, depth] = stack.back();
        stack.pop_back();
        if (placed[i]) {
            continue;  // a cycle or a shared child: once is enough
        }
        placed[i] = true;
        position_.emplace(held[i]->ref, order_.size());
        order_.push_back(held[i]);
        depths_.push_back(depth);
        for (auto it = children[i].rbegin(); it != children[i].rend(); ++it) {
            stack.emplace_back(it->second, depth + 1);
        }
    }
    asked_.assign(order_.size(), false);
    for (std::size_t i = 0; i < order_.size(); ++i) {
        if (depths_[i] <= 1) {
            shallow_.push_back(i);
        }
    }
    // A root stands alone; every other object belongs to the top-level object (a window) it sits in.
    groupEnd_.assign(order_.size(), 0);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= order_.size(); ++i) {
        if (i == order_.size() || depths_[i] <= 1) {
            for (std::size_t j = start; j < i; ++j) {
                groupEnd_[j] = i;
            }
            start = i;
            if (i < order_.size() && depths_[i] == 0) {
                groupEnd_[i] = i + 1;
                start = i + 1;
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

std::vector<AtspiRef> AtspiTreeCache::seededChildren(const AtspiRef& parent) const {
    std::vector<AtspiRef> children;
    for (const auto& node : order_) {
        if (node->parent == parent) {
            children.push_back(node->ref);
        }
    }
    return children;
}

std::optional<AtspiRef> AtspiTreeCache::shallowest(const AtspiRef& top, std::uint32_t role,
                                                   int& depth) const {
    auto start = position_.find(top);
    if (start == position_.end()) {
        return std::nullopt;
    }
    const std::size_t first = start->second;
    std::optional<std::size_t> best;
    for (std::size_t i = first; i < order_.size() && (i == first || depths_[i] > depths_[first]); ++i) {
        if ((!best || depths_[i] < depths_[*best]) && order_[i]->role == role) {
            best = i;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    depth = depths_[*best] - depths_[first];
    return order_[*best]->ref;
}

const AtspiNode* AtspiTreeCache::known(const AtspiRef& ref) const {
    auto found = nodes_.find(ref);
    return found == nodes_.end() ? nullptr : found->second.get();
}

std::shared_ptr<const AtspiNode> AtspiTreeCache::held(const AtspiRef& ref) const {
    auto found = nodes_.find(ref);
    return found == nodes_.end() ? nullptr : found->second;
}

void AtspiTreeCache::store(const std::vector<AtspiRef>& refs, std::vector<AtspiNodeReader::Result>& read) {
    for (std::size_t i = 0; i < read.size(); ++i) {
        if (read[i].error != axerror::kSuccess) {
            continue;  // read again, and failed for itself, when the walk gets there
        }
        auto stored = std::make_shared<AtspiNode>(std::move(read[i].node));
        nodes_.insert_or_assign(refs[i], stored);
        noteChildren(stored);
    }
}

std::unique_ptr<AtspiNodeReader::Detailing> AtspiTreeCache::startBurst(std::size_t from) {
    if (from >= order_.size()) {
        return nullptr;
    }
    std::vector<AtspiNode*> burst;
    if (depths_[from] <= 1) {
        // The application and its windows, all of them and nothing below: a snapshot reads every window to
        // choose its roots, and walks one or none of them.
        for (std::size_t i : shallow_) {
            AtspiNode* next = order_[i].get();
            if (!next->detailed && !asked_[i]) {
                burst.push_back(next);
                asked_[i] = true;
            }
        }
        aheadFrom_ = from + 1;
        return burst.empty() ? nullptr : reader_.startDetail(burst, timeoutMs_, true, true, longestListed_);
    }
    const std::size_t end = groupEnd_[from];
    std::size_t i = from;
    for (; i < end && burst.size() < burst_; ++i) {
        AtspiNode* next = order_[i].get();
        if (!next->detailed && !asked_[i]) {
            burst.push_back(next);
            asked_[i] = true;
        }
    }
    aheadFrom_ = i;
    if (burst.empty()) {
        return nullptr;
    }
    burst_ = std::min(burst_ * 2, largestBurst_);
    return reader_.startDetail(burst, timeoutMs_, true, true, longestListed_);
}

bool AtspiTreeCache::listsByIndex(const AtspiNode& node) const {
    return !node.children && !AtspiNodeReader::childrenByIndex(node) && node.childCount > longestListed_;
}

bool AtspiTreeCache::readDeferredExtents(const AtspiRef& ref, AXError& error) {
    auto found = nodes_.find(ref);
    if (found == nodes_.end() || !found->second->extentsDeferred) {
        return false;
    }
    error = reader_.readExtents(*found->second, timeoutMs_);
    return true;
}

std::vector<AXError> AtspiTreeCache::settle(std::unique_ptr<AtspiNodeReader::Detailing> started) {
    std::vector<AXError> errors = reader_.finishDetail(*started, timeoutMs_);
    for (AtspiNode* node : started->nodes) {
        asked_[position_.at(node->ref)] = false;  // a failed node is asked again when the walk gets there
        if (node->detailed) {
            noteChildren(nodes_.at(node->ref));
        }
    }
    detailing_ = std::move(started->nodes);
    return errors;
}

std::shared_ptr<const AtspiNode> AtspiTreeCache::node(const AtspiRef& ref, AXError& error) {
    error = axerror::kSuccess;
    auto found = nodes_.find(ref);
    if (found != nodes_.end() && found->second->detailed) {
        return found->second;
    }
    auto position = position_.find(ref);
    if (found != nodes_.end() && position != position_.end()) {
        std::unique_ptr<AtspiNodeReader::Detailing> current;
        if (ahead_ && asked_[position->second]) {
            current = std::move(ahead_);
        } else {
            if (ahead_) {
                settle(std::move(ahead_));  // the walk left its order; what was asked is kept all the same
            }
            current = startBurst(position->second);
        }
        // The nodes after these go out before these replies are awaited: the application answers them
        // while the walk works through these. Not for a window itself: windows are read one after another
        // to choose the snapshot's roots, and most are never walked.
        if (depths_[position->second] > 1) {
            ahead_ = startBurst(aheadFrom_);
        }
        std::vector<AXError> errors = settle(std::move(current));
        auto mine = std::find(detailing_.begin(), detailing_.end(), found->second.get());
        if (found->second->detailed) {
            error = axerror::kSuccess;
        } else {
            error = mine == detailing_.end() ? axerror::kFailure
                                             : errors[static_cast<std::size_t>(mine - detailing_.begin())];
        }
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
        burst_ = std::min(burst_ * 2, largestBurst_);
    }
    std::vector<AtspiNodeReader::Result> read = reader_.read(family, timeoutMs_, longestListed_);
    if (read.front().error != axerror::kSuccess) {
        error = read.front().error;
        return nullptr;
    }
    store(family, read);
    readChildrenOf(family);
    return nodes_.at(ref);
}

void AtspiTreeCache::readChildrenOf(const std::vector<AtspiRef>& family) {
    if (family.size() < 2) {
        return;  // its children cost the same round trip now or when the walk gets there
    }
    std::vector<AtspiRef> children;
    for (const AtspiRef& member : family) {
        auto found = nodes_.find(member);
        if (found == nodes_.end() || !found->second->children) {
            continue;
        }
        for (const AtspiRef& child : *found->second->children) {
            if (!nodes_.contains(child) && children.size() < largestBurst_) {
                children.push_back(child);
            }
        }
    }
    if (children.empty()) {
        return;
    }
    std::vector<AtspiNodeReader::Result> read = reader_.read(children, timeoutMs_, longestListed_);
    store(children, read);
}

std::optional<AtspiRef> AtspiTreeCache::childAt(const AtspiRef& parent, std::int32_t index,
                                                std::int32_t count, AXError& error) {
    error = axerror::kSuccess;
    if (auto found = places_.find({parent, index}); found != places_.end()) {
        return found->second;
    }
    // The indices after this one, as far as the burst goes; a parent that manages millions of children
    // is read no further than its walk asks.
    const std::int32_t last =
        std::max(index + 1, std::min<std::int32_t>(count, index + std::int32_t(burst_)));
    burst_ = std::min(burst_ * 2, largestBurst_);
    std::vector<std::pair<std::optional<AtspiRef>, AXError>> resolved =
        reader_.childrenAtIndices(parent, index, last, timeoutMs_);
    std::vector<AtspiRef> refs;
    for (std::int32_t i = index; i < last; ++i) {
        const auto& [child, failure] = resolved[static_cast<std::size_t>(i - index)];
        if (child) {
            places_.emplace(std::pair{parent, i}, *child);
            if (!nodes_.contains(*child)) {
                refs.push_back(*child);
            }
        } else if (i == index) {
            error = failure;
            return std::nullopt;
        }
    }
    if (!refs.empty()) {
        std::vector<AtspiNodeReader::Result> read = reader_.read(refs, timeoutMs_, longestListed_);
        store(refs, read);
        readChildrenOf(refs);
    }
    return places_.at({parent, index});
}

}  // namespace vek
