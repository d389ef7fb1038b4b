#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/linux/atspi_node.h"
#include "platform/linux/atspi_node_reader.h"

namespace vek {

// One application's tree for the length of one observation. Seeded with the application's own cache
// (Cache.GetItems: role, states, interfaces, name, description and structure of every object in one
// call) when it offers one; the remaining reads are made for the node asked for together with the nodes
// that follow it in depth-first order within the same top-level window, in bursts that double up to a
// ceiling (the application and its windows are read together, in one burst of their own), so a walk pays
// about one round trip per burst, never reads far past where its limits stop it, and a window's snapshot
// never pays for the application's other windows. Where the cache holds every child a node counts, that list
// is its children and GetChildren is not asked. Nodes the cache lacks are read as they are asked for, with
// their following siblings (or following indices, for children that are read by index), and kept.
//
// Thread: used under the service's lock only. Owner: the service, while a prefetch scope lives.
class AtspiTreeCache {
public:
    // `maxVisits` is the most objects the observation can visit (0: no bound); no burst reads more than one
    // object past it, since a burst of siblings or of one window's objects is visited, if at all, in order.
    AtspiTreeCache(AtspiNodeReader& reader, std::optional<std::vector<AtspiNode>> items, int timeoutMs,
                   std::int64_t maxVisits = 0);

    std::shared_ptr<const AtspiNode> node(const AtspiRef& ref, AXError& error);
    // Whatever is known of an object without reading (for a parent's role); null when nothing is.
    const AtspiNode* known(const AtspiRef& ref) const;
    // The same, shared: the node as the cache holds it, detailed or not.
    std::shared_ptr<const AtspiNode> held(const AtspiRef& ref) const;
    bool seeded() const { return !order_.empty(); }
    // Among the seeded objects below `top` (itself included), the shallowest one with `role`, the first in
    // depth-first order among equals (which is breadth-first order), found without reading; `depth` is
    // set to its depth below `top`. None when `top` was not seeded or holds no such object.
    // The seeded children of `parent`, in order, found without reading.
    std::vector<AtspiRef> seededChildren(const AtspiRef& parent) const;
    std::optional<AtspiRef> shallowest(const AtspiRef& top, std::uint32_t role, int& depth) const;
    // The child at `index` of a parent whose children are read by index (see AtspiNodeReader), resolved
    // together with the indices after it; `count` is the parent's child count.
    std::optional<AtspiRef> childAt(const AtspiRef& parent, std::int32_t index, std::int32_t count,
                                    AXError& error);
    // Whether `node`'s children are read by index because the list is far longer than the observation can
    // visit: a list is read whole only up to max(kListedWhole, 2 * (maxVisits + 1)) children. Whole, a
    // list costs one call, but a web page's list of thousands costs its application a tenth of a second to
    // hand out; by index, a call per child read.
    bool listsByIndex(const AtspiNode& node) const;
    // Reads the extents that a burst left out of a node it holds (AtspiNodeReader::rarelyIndexed); false
    // when it holds no such node.
    bool readDeferredExtents(const AtspiRef& ref, AXError& error);

private:
    static constexpr std::size_t kFirstBurst = 16;
    static constexpr std::size_t kLargestBurst = 512;
    static constexpr std::int32_t kListedWhole = 64;

    AtspiNodeReader& reader_;
    int timeoutMs_;
    std::unordered_map<AtspiRef, std::shared_ptr<AtspiNode>, AtspiRefHash> nodes_;
    std::vector<std::shared_ptr<AtspiNode>> order_;  // the seeded objects in depth-first order
    std::vector<std::size_t> groupEnd_;              // per position: where its top-level window's objects end
    std::vector<int> depths_;                        // per position: the depth below its root
    std::vector<std::size_t> shallow_;  // the positions of the roots and the objects right below them
    std::unordered_map<AtspiRef, std::size_t, AtspiRefHash> position_;
    // Where a node read outside the seeded order sits among its parent's children, so that a miss reads
    // the siblings after it in the same burst (applications without a cache are read a family at a time).
    std::map<AtspiRef, std::pair<std::shared_ptr<const AtspiNode>, std::size_t>> siblings_;
    std::map<std::pair<AtspiRef, std::int32_t>, AtspiRef> places_;  // children read by index
    void noteChildren(const std::shared_ptr<AtspiNode>& node);
    // The second step sent for the nodes from position `from` on (within its window) that are neither read
    // nor asked yet, as many as the burst size; null when there are none. Sets `aheadFrom_`.
    std::unique_ptr<AtspiNodeReader::Detailing> startBurst(std::size_t from);
    // Collects a started read; `detailing_` then lists its nodes, in the order of the errors returned.
    std::vector<AXError> settle(std::unique_ptr<AtspiNodeReader::Detailing> started);
    std::vector<bool> asked_;  // per position: in a read on its way
    std::unique_ptr<AtspiNodeReader::Detailing> ahead_;
    std::size_t aheadFrom_ = 0;
    std::vector<AtspiNode*> detailing_;
    void store(const std::vector<AtspiRef>& refs, std::vector<AtspiNodeReader::Result>& read);
    // The children of a family of siblings just read, in one burst: a walk goes down into each of them in
    // turn and would otherwise pay a round trip per sibling for its children (a web page's list items).
    void readChildrenOf(const std::vector<AtspiRef>& family);
    std::size_t largestBurst_ = kLargestBurst;
    std::int32_t longestListed_ = AtspiNodeReader::kMaxChildren;
    std::size_t burst_ = kFirstBurst;
};

}  // namespace vek
