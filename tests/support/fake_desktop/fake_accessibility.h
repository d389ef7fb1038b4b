#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_desktop/fake_process_table.h"
#include "platform/accessibility_service.h"

namespace vek::testing {

// Scripted accessibility trees of the fake desktop's processes. An element lives while it was not
// removed and its process runs; each process has an application element made on first use.
//
// Thread-safe. The hook and action handlers are called without the lock, so they may script the tree;
// the process table is read under the lock, never the reverse.
class FakeAccessibility final : public AccessibilityService {
public:
    explicit FakeAccessibility(FakeProcessTable& processes);
    ~FakeAccessibility() override;
    FakeAccessibility(const FakeAccessibility&) = delete;
    FakeAccessibility& operator=(const FakeAccessibility&) = delete;

    // Adds an element of process `pid` under `parent` (the application element when none), with the
    // given attributes; AXChildren and AXParent are maintained. Returns its handle.
    AXElement addElement(std::int32_t pid, std::optional<AXElement> parent,
                         std::map<std::string, AXAttributeValue> attributes);
    void setAttribute(const AXElement& element, std::string name, std::optional<AXAttributeValue> value);
    std::optional<AXAttributeValue> attributeOf(const AXElement& element, std::string_view name) const;
    // The element vanishes: every call on it answers kInvalidElement; it leaves its parent's children.
    void removeElement(const AXElement& element);
    // Every call on the element answers `error` (kSuccess clears it).
    void setElementError(const AXElement& element, AXError error);
    // Reads of one attribute answer `error` (and, in a batch, an AXErrorBox); kSuccess clears it.
    void setAttributeError(const AXElement& element, std::string name, AXError error);
    // The batch read of the element answers this error as a whole (kSuccess clears it).
    void setBatchError(const AXElement& element, AXError error);
    void setSettable(const AXElement& element, std::string name, bool settable);
    void setActionNames(const AXElement& element, AXAttributeValue::Array names);
    // Called for performAction on the element (default: kSuccess). May change the desktop.
    void setActionHandler(const AXElement& element, std::function<AXError(std::string_view)> handler);
    void setWindowNumber(const AXElement& element, std::uint32_t window);
    void setWindowNumberLookupAvailable(bool available);
    // Default true, as on AT-SPI; false makes window frames the tree's own, to be compared.
    void setWindowFramesFromWindowServer(bool fromWindowServer);
    void setTrusted(bool trusted);
    // An error for every setAttributeValue on the element (kSuccess clears it).
    void setWriteError(const AXElement& element, AXError error);
    // Called (without the lock) before every accessibility call with the call's name, e.g. to cancel a
    // request mid-walk or change the tree between two reads.
    void setAccessibilityHook(std::function<void(std::string_view call, const AXElement& element)> hook);

    struct AXWrite {
        std::string element;
        std::string attribute;
        AXAttributeValue value;
    };
    struct AXPerformed {
        std::string element;
        std::string action;
    };
    std::vector<AXWrite> accessibilityWrites() const;
    std::vector<AXPerformed> performedActions() const;
    std::optional<float> messagingTimeout(const AXElement& element) const;
    // How many accessibility calls reached the desktop, and how many tree prefetches.
    std::size_t accessibilityCallCount() const;
    std::size_t prefetchCount() const;
    std::size_t livePrefetchScopes() const;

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
    bool hasWindowNumberLookup() override;
    AXReply<std::uint32_t> windowNumber(const AXElement& element) override;
    bool windowFramesComeFromWindowServer() override;
    std::unique_ptr<AXPrefetchScope> prefetchTree(const AXElement& application, float timeoutSeconds,
                                                  std::int64_t maxVisits) override;

private:
    struct Element {
        std::string id;
        std::int32_t pid = 0;
        std::map<std::string, AXAttributeValue, std::less<>> attributes;
        std::map<std::string, AXError, std::less<>> attributeErrors;
        std::map<std::string, bool, std::less<>> settable;
        AXAttributeValue::Array actions;
        std::function<AXError(std::string_view)> actionHandler;
        AXError error = axerror::kSuccess;
        AXError batchError = axerror::kSuccess;
        AXError writeError = axerror::kSuccess;
        std::optional<std::uint32_t> windowNumber;
        std::optional<float> timeout;
        bool removed = false;
    };
    class FakePrefetch;

    AXElement handleFor(const std::string& id) const;
    Element* findElement(const AXElement& element);
    const Element* findElement(const AXElement& element) const;
    Element& applicationElementLocked(std::int32_t pid);
    // The element a scripting call names; a test naming an unknown one gets std::invalid_argument.
    Element& scripted(const AXElement& element);
    // Counts the call and runs the hook; then the error of a vanished or failing element, or success.
    AXError beginAccessibilityCall(std::string_view call, const AXElement& element);
    // A call on one element: beginAccessibilityCall, then `body(stored element)` under the lock; a failure
    // of either step answers as `Reply` (an AXError or an AXReply).
    template <class Reply, class Body>
    Reply onElement(std::string_view call, const AXElement& element, Body&& body);
    void detachChild(const std::string& parentID, const std::string& childID);
    std::optional<AXElement> hitTest(const std::string& id, double x, double y, int depth) const;

    FakeProcessTable& processes_;
    mutable std::mutex lock_;
    std::map<std::string, Element> elements_;
    std::uint64_t nextElement_ = 1;
    bool trusted_ = true;
    bool windowNumberLookup_ = true;
    bool windowFramesFromWindowServer_ = true;
    std::function<void(std::string_view, const AXElement&)> accessibilityHook_;
    std::vector<AXWrite> writes_;
    std::vector<AXPerformed> performed_;
    std::size_t accessibilityCalls_ = 0;
    std::size_t prefetches_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> livePrefetches_;
};

}  // namespace vek::testing
