#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "platform/linux/atspi_bus.h"
#include "platform/linux/atspi_node.h"

namespace vek {

// Reads objects of the accessibility bus into AtspiNode values, many at a time: the first step (role,
// states, interfaces and the Accessible properties) for every object in one burst, then the second step
// (children, extents, actions, text, value) for every object in another. A password text's contents and
// selection are never asked for, so they never reach the helper's memory.
//
// Children: an object that manages its descendants (a spreadsheet reports 2^31-1 of them) or has more
// than kMaxChildren gets no child list: the caller reads such children one index at a time, as far as
// its limits go. GetChildren on such an object never answers and makes the application grow.
class AtspiNodeReader {
public:
    static constexpr std::int32_t kMaxChildren = 10000;

    explicit AtspiNodeReader(AtspiBus& bus) : bus_(bus) {}

    struct Result {
        AtspiNode node;
        AXError error = axerror::kSuccess;
    };
    // Both steps for each object.
    std::vector<Result> read(const std::vector<AtspiRef>& refs, int timeoutMs);
    // The second step for nodes whose first-step facts are known (from the application's cache); returns
    // an error per node.
    // `withProperties` also reads the Accessible properties (id, attributes) the cache does not carry.
    std::vector<AXError> detail(const std::vector<AtspiNode*>& nodes, int timeoutMs,
                                bool withProperties = true);
    // Every object of an application in one call; none when the application has no cache to offer.
    std::optional<std::vector<AtspiNode>> cacheItems(const std::string& bus, int timeoutMs);
    // The object at `index` among the children of `parent`.
    std::pair<std::optional<AtspiRef>, AXError> childAtIndex(const AtspiRef& parent, std::int32_t index,
                                                             int timeoutMs);

private:
    AtspiBus& bus_;
};

}  // namespace vek
