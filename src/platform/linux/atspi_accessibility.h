#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility_service.h"
#include "platform/linux/atspi_bus.h"
#include "platform/linux/atspi_node.h"
#include "platform/linux/atspi_node_reader.h"
#include "platform/linux/x11_window_server.h"

namespace vek {

class AtspiTreeCache;

// The accessibility service on the AT-SPI2 bus. Elements are bus name + object path; attributes, actions
// and settability are answered in AX terms (the role, attribute and action tables of
// docs/linux-platform.md), text offsets converted between code points and UTF-16 units.
//
// Reads go out as bursts (AtspiNodeReader): reading one node costs two round trips, not one per attribute.
// Inside prefetchTree's scope the application's whole structure comes from one Cache.GetItems call and
// the other reads are made ahead for the nodes a walk will reach next, in bursts that grow as the walk
// goes on, so a walk stopped by its limits never paid for the rest of the tree. Applications without a
// cache (Qt answers GetItems with nothing) are read node by node, still two round trips each.
// Collection.GetMatches is never called (it hangs LibreOffice).
//
// Window numbers: the X window of the element's process whose outer frame holds the element's extents
// (the frame adds the window manager's decorations; client-side-decorated GTK windows have none), the
// title deciding between equal candidates. A window element reports that outer frame as its position and
// size, so its frame agrees with the window server's. Toolkits that report window-relative extents (GTK 4)
// get the origin of their window's content added (atspi_window_relative.h).
//
// Thread: any (the workers of all connections share it); one lock serialises the calls.
class AtspiAccessibility final : public AccessibilityService {
public:
    // `directConnections` false keeps every call on the bus (see AtspiBus).
    AtspiAccessibility(X11WindowServer& windows, AccessibilityBus& bus, bool directConnections = true);
    ~AtspiAccessibility() override;

    bool isProcessTrusted() override;
    AXElement applicationElement(std::int32_t pid) override;
    AXError setMessagingTimeout(const AXElement& element, float seconds) override;
    AXReply<AXAttributeValue> copyAttributeValue(const AXElement& element, std::string_view name) override;
    AXReply<AXAttributeValue::Array> copyMultipleAttributeValues(
        const AXElement& element, std::span<const std::string_view> names) override;
    AXReply<bool> isAttributeSettable(const AXElement& element, std::string_view name) override;
    AXError setAttributeValue(const AXElement& element, std::string_view name,
                              const AXAttributeValue& value) override;
    AXReply<AXAttributeValue::Array> copyActionNames(const AXElement& element) override;
    AXError performAction(const AXElement& element, std::string_view action) override;
    AXReply<AXElement> copyElementAtPosition(const AXElement& application, double x, double y) override;
    bool hasWindowNumberLookup() override { return true; }
    AXReply<std::uint32_t> windowNumber(const AXElement& element) override;
    // AT-SPI has no outer frames: a window element's position and size are those of the X window that
    // matchWindow finds for it, read from the window server.
    bool windowFramesComeFromWindowServer() override { return true; }
    std::unique_ptr<AXPrefetchScope> prefetchTree(const AXElement& application, float timeoutSeconds,
                                                  std::int64_t maxVisits) override;

private:
    class Element;
    class Scope;
    struct Resolved;

    // The node an element stands for, read now or taken from the active cache.
    Resolved resolve(const AXElement& element);
    // The node as the active cache holds it, without reading: enough for its role and subrole (role,
    // states and the parent's role come with the cache), so that telling a window's children apart does
    // not detail a burst of objects below each. No node outside a cache or for an application element.
    Resolved resolveHeld(const AXElement& element);
    std::shared_ptr<const AtspiNode> readNode(const AtspiRef& ref, int timeoutMs, AXError& error);
    std::optional<std::uint32_t> parentRole(const AtspiNode& node, int timeoutMs);
    AXReply<AXAttributeValue> attribute(const Resolved& resolved, std::string_view name);
    AXReply<AXAttributeValue> applicationAttribute(const Element& application, std::string_view name);
    // The menu bar found on the application's caches alone; none when a cache is missing or unseeded.
    std::optional<std::optional<AtspiRef>> cachedMenuBar(const Element& application);
    AXAttributeValue elementFor(const AtspiRef& ref);
    AXAttributeValue childrenOf(const AtspiNode& node, int timeoutMs);
    // AXChildren leaves out what the toolkit keeps but does not show: Qt lists its hidden widgets (a
    // closed search bar, docks, the scroll buttons of a tab bar) with no VISIBLE state and empty extents.
    // Menus stay whole, shown or not: a closed menu's items are what a paste or an agent looks for (a
    // hidden menu with no children under something else than a menu goes: Firefox's unopened popups). Within
    // an observation the children's states come from the cache at no extra cost; outside one they are
    // read in one burst. Children read one index at a time (a spreadsheet's cells) are never filtered:
    // reading them all to decide is the cost that reading by index avoids.
    AXAttributeValue shownChildrenOf(const AtspiNode& node, int timeoutMs);
    // The same for a list longer than the observation can visit, whose children are read by index
    // (AtspiTreeCache::listsByIndex).
    AXAttributeValue shownChildrenByIndex(const AtspiNode& node, AtspiTreeCache& cache);
    static bool shownOrMenu(const AtspiNode& parent, const AtspiNode& child);
    std::vector<std::string> busNamesOf(std::int32_t pid, int timeoutMs);
    std::optional<std::int32_t> pidOfBus(const std::string& bus, int timeoutMs);
    std::optional<RawWindowEntry> matchWindow(const AtspiNode& node, int timeoutMs);
    std::optional<RawWindowEntry> matchWindowIn(const AtspiNode& node, int timeoutMs,
                                                const std::optional<std::vector<RawWindowEntry>>& list);
    AXError setStatusEnabled();
    // Where (0, 0) of a node's extents lies on the screen: the origin for toolkits that report screen
    // coordinates, the content origin of the node's window for those that do not; none when that window
    // cannot be found.
    std::optional<std::pair<double, double>> extentsOrigin(const AtspiNode& node, int timeoutMs);
    std::optional<AtspiRef> parentOf(const AtspiRef& ref, int timeoutMs);

    X11WindowServer& windows_;
    AtspiBus bus_;
    AtspiNodeReader reader_{bus_};
    std::recursive_mutex lock_;
    std::map<std::string, std::int32_t> pidOfBus_;
    std::map<std::string, std::shared_ptr<AtspiTreeCache>> caches_;  // by bus name, while a scope lives
    // The trees of finished observations, released while the next observation waits for its
    // application's cache (the release of a large tree costs a millisecond or more, which a reply
    // should not wait for).
    std::vector<std::shared_ptr<AtspiTreeCache>> retired_;
    int scopes_ = 0;              // prefetch scopes alive
    std::int64_t maxVisits_ = 0;  // of the observation in progress; 0: unbounded (no scope alive)
    std::optional<std::vector<RawWindowEntry>> scopeWindows_;  // read once while scopes live
    std::map<AtspiRef, std::optional<RawWindowEntry>> matchedWindows_;
    std::map<AtspiRef, std::optional<std::pair<double, double>>> windowOrigins_;  // while scopes live
    std::map<std::string, bool> windowRelative_;                                  // by bus name
    std::optional<bool> trusted_;
    std::chrono::steady_clock::time_point trustedAt_{};
};

}  // namespace vek
