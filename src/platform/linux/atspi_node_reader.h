#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "platform/linux/atspi_bus.h"
#include "platform/linux/atspi_node.h"
#include "platform/linux/dbus_wire.h"

namespace vek {

// The coordinate types of Component calls.
namespace atspicoordinates {
inline constexpr std::uint32_t kScreen = 0;
inline constexpr std::uint32_t kWindow = 1;
}  // namespace atspicoordinates

// Reads objects of the accessibility bus into AtspiNode values, many at a time: the first step (role,
// states, interfaces and the Accessible properties) for every object in one burst, then the second step
// (children, extents, actions, text, value) for every object in another. A password text's contents and
// selection are never asked for, so they never reach the helper's memory. Only what a snapshot shows is
// asked: children a node already knows are not asked again, the selection and caret only of text that
// can be edited or selected, object attributes only of entries (their placeholder).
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
    // Both steps for each object. An object with more children than `longestListed` gets no child list:
    // its children are read by index, as far as a walk within its limits gets (see AtspiTreeCache).
    std::vector<Result> read(const std::vector<AtspiRef>& refs, int timeoutMs,
                             std::int32_t longestListed = kMaxChildren);
    // Only the states of each object, one call each in one burst; none where the call failed.
    std::vector<std::optional<std::uint64_t>> states(const std::vector<AtspiRef>& refs, int timeoutMs);
    // The second step for nodes whose first-step facts are known (from the application's cache); returns
    // an error per node.
    // `withProperties` also reads the accessible id, which the cache does not carry.
    std::vector<AXError> detail(const std::vector<AtspiNode*>& nodes, int timeoutMs,
                                bool withProperties = true, std::int32_t longestListed = kMaxChildren);
    // `detail` in two halves: the calls go out at `startDetail`, and `finishDetail` collects their replies
    // (and makes the few follow-up calls some toolkits need), so the application answers while the caller
    // works. The nodes must stay alive and untouched in between; dropping the started read forgets it.
    struct Detailing {
        enum class Part {
            kChildCount,
            kIdentifier,
            kAttributes,
            kChildren,
            kExtents,
            kActions,
            kText,
            kSelections,
            kSelection,
            kCaret,
            kValue,
            kURI
        };
        struct Planned {
            std::size_t node;
            Part part;
        };
        std::vector<AtspiNode*> nodes;
        std::vector<Planned> plan;
        std::unique_ptr<AtspiBus::Started> burst;
    };
    // `deferExtents` leaves out the extents of nodes that are rarelyIndexed (marked extentsDeferred);
    // readExtents reads them when they are wanted after all.
    std::unique_ptr<Detailing> startDetail(const std::vector<AtspiNode*>& nodes, int timeoutMs,
                                           bool withProperties = true, bool deferExtents = false,
                                           std::int32_t longestListed = kMaxChildren);
    std::vector<AXError> finishDetail(Detailing& detailing, int timeoutMs);
    // The extents of `node`, whose read was deferred; the error of the read.
    AXError readExtents(AtspiNode& node, int timeoutMs);
    // An object with nothing to press, set or select, which a snapshot therefore gives no index (a label,
    // a container): a snapshot shows only indexed elements' frames, so such an object's extents are
    // read only when something asks for them. Decided on the tree cache's facts alone.
    static bool rarelyIndexed(const AtspiNode& node);
    // Every object of an application in one call, in two halves so that the helper works while the
    // application builds the answer; none when the application has no cache to offer.
    std::unique_ptr<AtspiBus::Started> startCacheItems(const std::string& bus, int timeoutMs);
    std::optional<std::vector<AtspiNode>> finishCacheItems(AtspiBus::Started& started);
    // The object at `index` among the children of `parent`.
    std::pair<std::optional<AtspiRef>, AXError> childAtIndex(const AtspiRef& parent, std::int32_t index,
                                                             int timeoutMs);
    // The objects at indices [first, last) in one burst.
    std::vector<std::pair<std::optional<AtspiRef>, AXError>> childrenAtIndices(const AtspiRef& parent,
                                                                               std::int32_t first,
                                                                               std::int32_t last,
                                                                               int timeoutMs);
    // The cells in view of a table too large to list (see atspi_cells_in_view.h), row by row; none when the
    // table cannot tell them (no table or component interface, no extents, no cell under a corner).
    std::optional<std::vector<AtspiRef>> cellsInView(const AtspiNode& table, int timeoutMs);
    // Whether the application on `bus` reports extents relative to its window (GTK 4; see
    // atspi_window_relative.h), from its toolkit's name and version, asked once per application. Such
    // extents are asked for in window coordinates: asked for screen coordinates, GTK 4 answers the same
    // numbers and logs a warning per call, and an application whose standard error is a pipe nobody reads
    // then stops answering at all once the pipe is full.
    bool windowRelative(const std::string& bus, int timeoutMs);
    // Whether a node's children must be read one index at a time.
    static bool childrenByIndex(const AtspiNode& node);
    // Roles whose child count a toolkit's cache may get wrong: GTK counts the items of a menu that was
    // never opened as none in its cache, while the object's own count has them (and GetChildren lists
    // none): their count is read live, as is the count of an object that manages its descendants.
    static bool countsUnreliably(std::uint32_t role);

    // Decodes one reply of a detail read into `node` (the selection parts into the two counters given).
    static void takeDetail(AtspiNode& node, Detailing::Part part, dbuswire::Reader& in,
                           std::int32_t& selectionCount,
                           std::optional<std::pair<std::int32_t, std::int32_t>>& firstSelection);

private:
    // GetExtents in the coordinates the application's toolkit answers right (see windowRelative).
    AtspiCall extentsCall(const AtspiRef& ref, int timeoutMs);
    // Key bindings that a toolkit leaves out of GetActions, asked one by one (in one burst).
    void readMissingKeyBindings(const std::vector<AtspiNode*>& nodes, const std::vector<AXError>& errors,
                                int timeoutMs);
    AtspiBus& bus_;
    std::map<std::string, bool> windowRelative_;  // by bus name
};

}  // namespace vek
