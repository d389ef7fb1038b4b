#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/native_failure.h"

namespace vek::testing {

// An event as the fake desktop saw it posted.
struct PostedEvent {
    InputEvent event;
    std::optional<std::int32_t> pid;  // none when posted to the system
};

// How a launch of one bundle behaves.
struct FakeLaunchScript {
    std::optional<NativeFailure> failure;       // thrown by launchApplication
    bool noProcess = false;                     // the launch returns no process
    int lookupsUntilFinished = 0;               // runningApplication(pid) lookups before finishedLaunching
    bool exitsDuringLaunch = false;             // the process has terminated by the first lookup
    std::optional<std::string> executablePath;  // of the new process; default the bundle's executable
};

// How window captures behave.
struct FakeCaptureScript {
    bool accessAllowed = true;
    // Captures wait until deliverPendingCaptures (a slow capture) instead of finishing inside the call.
    bool deferred = false;
    std::optional<std::string> contentError;  // shareable content fails with this description
    bool contentFailsWithoutError = false;    // shareable content fails with no error value
    std::optional<std::string> imageError;    // the image fails with this description
    bool imageFailsWithoutError = false;
    double pointPixelScale = 1;
    // Changes the captured pixel size (the window changed while capturing).
    std::optional<std::int64_t> imageWidthOverride;
    std::optional<std::int64_t> imageHeightOverride;
};

// One scripted desktop behind every platform interface, for unit tests of every subsystem. Tests arrange
// processes, windows, accessibility trees, the pasteboard, installed applications and captures, inject
// failures, and read back what was posted, written and performed.
//
// Thread-safe: every method may be called from any thread (the worker calls it from its executor while the
// test thread scripts). One lock guards the state; hooks, providers and completions are called without it,
// so they may call back into the desktop.
class FakeDesktop final : public AccessibilityService,
                          public EventService,
                          public Pasteboard,
                          public WindowServer,
                          public ProcessTable,
                          public Workspace,
                          public CodeSigning,
                          public ScreenCapture {
public:
    FakeDesktop();
    ~FakeDesktop() override;
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    Platform platform() { return Platform{*this, *this, *this, *this, *this, *this, *this, *this}; }

    // ---- Processes -------------------------------------------------------------------------------
    // Starts a process; the start time is fresh and unique. Returns it.
    ProcessStartTime addProcess(std::int32_t pid, std::string name, std::string executablePath);
    // The process ends: no start time, terminated, its windows and accessibility objects vanish, its
    // running application is reported terminated.
    void exitProcess(std::int32_t pid);
    // The pid now names a new process (the old one exited); returns the new start time.
    ProcessStartTime reusePid(std::int32_t pid, std::string name, std::string executablePath);
    // The process exists but cannot be inspected (its start time is unreadable).
    void setProcessInspectable(std::int32_t pid, bool inspectable);
    void setExecutablePath(std::int32_t pid, std::optional<std::string> path);

    // ---- Windows, spaces, session ---------------------------------------------------------------
    // A normal on-screen window on layer 0, placed in front of all others, on space 1 of display "main".
    static RawWindowEntry window(std::uint32_t id, std::int32_t pid, std::string title, double x, double y,
                                 double width, double height);
    // Adds in front (or at the back); the entry is listed exactly as given, so malformed entries can be
    // scripted by leaving members out.
    void addWindow(RawWindowEntry entry, bool inFront = true);
    void removeWindow(std::uint32_t id);
    void moveWindow(std::uint32_t id, double x, double y, double width, double height);
    void raiseWindow(std::uint32_t id);
    void setWindowEntry(std::uint32_t id, RawWindowEntry entry);
    // The window list answers nothing at all.
    void setWindowListAvailable(bool available);
    // Space answers per window; windows without a script answer {1} on display "main".
    void setWindowSpaces(std::uint32_t id, std::optional<std::vector<RawSpaceNumber>> spaces);
    void setWindowDisplay(std::uint32_t id, std::optional<std::string> display);
    void setCurrentSpace(const std::string& display, std::optional<std::uint64_t> space);
    void setSessionFacts(SessionFacts facts);
    void setFrontProcess(std::optional<std::int32_t> pid);
    // Replaces the hit test of windowNumberAt (default: the first on-screen window whose frame contains
    // the point, front to back).
    void setWindowAtPoint(std::optional<std::function<std::optional<std::uint32_t>(double, double)>> lookup);
    void setActivateWindowRefused(bool refused);
    std::vector<std::uint32_t> activatedWindows() const;

    // ---- Accessibility ---------------------------------------------------------------------------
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

    // ---- Events ----------------------------------------------------------------------------------
    void setEventSourceAvailable(bool available);
    void setWindowRoutingAvailable(bool available);
    std::vector<PostedEvent> postedEvents() const;
    void clearPostedEvents();
    // Called (without the lock) after each event is recorded.
    void setPostHook(std::function<void(const PostedEvent&)> hook);
    EventPoint systemPointer() const;

    // ---- Pasteboard ------------------------------------------------------------------------------
    using PasteboardContents = std::vector<std::vector<std::pair<std::string, PasteboardBytes>>>;
    // Another program takes the clipboard with these items.
    void foreignWrite(PasteboardContents items);
    // The eager data on the pasteboard (lazily provided types are not included unless already supplied).
    PasteboardContents pasteboardContents() const;
    // A target application reads a type: asks the provider when the type is provided lazily. None when
    // the type is absent or nothing was supplied.
    std::optional<PasteboardBytes> readAsApplication(std::string_view type);
    void setPasteboardWriteRefused(bool refused);             // writeItems refuses
    void setItemDataRefused(std::string type, bool refused);  // item setData for a type refuses
    void setProviderRefused(bool refused);                    // item setDataProvider refuses
    void setSuppliedDataRefused(bool refused);                // a provider's sink refuses its data
    void setPasteboardTypeUnreadable(std::string type, bool unreadable);  // data() answers none
    // Called (without the lock) before each pasteboard call with its name ("changeCount", "itemTypes",
    // "data", "clearContents", "writeItems", "makeItem").
    void setPasteboardHook(std::function<void(std::string_view call)> hook);

    // ---- Workspace -------------------------------------------------------------------------------
    void addRunningApplication(RunningApplication application);
    void setFrontmostApplication(std::optional<std::int32_t> pid);
    void setApplicationDirectories(std::vector<std::string> directories);
    void addBundle(std::string path, BundleDescription bundle);
    void removeBundle(const std::string& path);
    void setLaunchScript(std::string bundlePath, FakeLaunchScript script);
    void setActivationRefused(bool refused);
    std::vector<std::int32_t> activatedApplications() const;
    std::vector<std::int32_t> unhiddenApplications() const;
    std::vector<std::string> launchedBundles() const;

    // ---- Code signing ----------------------------------------------------------------------------
    void setStaticCode(std::string path, std::optional<CodeSignature> signature);
    // Overrides a process's code (default: the static code of its executable path).
    void setProcessCode(std::int32_t pid, std::optional<CodeSignature> signature);

    // ---- Capture ---------------------------------------------------------------------------------
    void setCaptureScript(FakeCaptureScript script);
    std::size_t pendingCaptures() const;
    // Finishes every deferred capture (content or image step) on the calling thread.
    void deliverPendingCaptures();
    std::size_t captureRequests() const;

    // ==== AccessibilityService ====================================================================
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
    std::unique_ptr<AXPrefetchScope> prefetchTree(const AXElement& application,
                                                  float timeoutSeconds) override;

    // ==== EventService ============================================================================
    bool sourceAvailable() override;
    bool windowRoutingAvailable() override;
    void postToProcess(const InputEvent& event, std::int32_t pid) override;
    void postToSystem(const InputEvent& event) override;
    std::uint64_t uptimeNanoseconds() override;

    // ==== Pasteboard ==============================================================================
    std::int64_t changeCount() override;
    std::optional<std::vector<std::vector<std::string>>> itemTypes() override;
    std::optional<PasteboardBytes> data(std::size_t item, std::string_view type) override;
    std::unique_ptr<PasteboardItem> makeItem() override;
    std::int64_t clearContents() override;
    bool writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) override;

    // ==== WindowServer ============================================================================
    std::optional<std::vector<RawWindowEntry>> windowList() override;
    SessionFacts sessionFacts() override;
    std::optional<std::vector<RawSpaceNumber>> spacesOfWindow(std::uint32_t window) override;
    std::optional<std::string> displayOfWindow(std::uint32_t window) override;
    std::optional<std::uint64_t> currentSpaceOfDisplay(const std::string& display) override;
    std::optional<std::int32_t> frontProcessPID() override;
    std::optional<std::uint32_t> windowNumberAt(double x, double y) override;
    bool activateWindow(std::uint32_t window) override;

    // ==== ProcessTable ============================================================================
    std::optional<ProcessStartTime> startTime(std::int32_t pid) override;
    std::optional<std::string> executablePath(std::int32_t pid) override;
    bool isTerminated(std::int32_t pid) override;

    // ==== Workspace ===============================================================================
    std::vector<RunningApplication> runningApplications() override;
    std::optional<RunningApplication> runningApplication(std::int32_t pid) override;
    std::optional<std::int32_t> frontmostApplicationPID() override;
    std::vector<std::string> applicationDirectories() override;
    std::string bundleExtension() override;
    std::optional<BundleDescription> readBundle(const std::string& path) override;
    std::optional<std::string> applicationPathForIdentifier(const std::string& identifier) override;
    std::optional<std::int32_t> launchApplication(const std::string& bundlePath) override;
    bool unhide(std::int32_t pid) override;
    bool activate(std::int32_t pid) override;

    // ==== CodeSigning =============================================================================
    std::optional<CodeSignature> staticCode(const std::string& path) override;
    std::optional<CodeSignature> processCode(std::int32_t pid) override;

    // ==== ScreenCapture ===========================================================================
    bool accessAllowed() override;
    void shareableContent(std::function<void(ShareableContentResult)> completion) override;
    CaptureSurface surface(const ShareableWindow& window) override;
    void captureImage(const ShareableWindow& window, std::int64_t pixelWidth, std::int64_t pixelHeight,
                      std::function<void(CaptureImageResult)> completion) override;

private:
    struct Process {
        std::string name;
        std::string executablePath;
        std::optional<std::string> executablePathOverride;
        bool pathOverridden = false;
        ProcessStartTime started;
        bool inspectable = true;
    };
    struct Window {
        RawWindowEntry entry;
        std::optional<std::vector<RawSpaceNumber>> spaces;
        bool spacesScripted = false;
        std::optional<std::string> display;
        bool displayScripted = false;
    };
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
    struct StoredItem {
        std::vector<std::pair<std::string, PasteboardBytes>> data;
        std::shared_ptr<PasteboardDataProvider> provider;
        std::vector<std::string> providedTypes;
    };
    class FakeItem;
    class FakePrefetch;
    class FakeSink;

    AXElement handleFor(const std::string& id) const;
    Element* findElement(const AXElement& element);
    const Element* findElement(const AXElement& element) const;
    Element& applicationElementLocked(std::int32_t pid);
    // The element a scripting call names; a test naming an unknown one gets std::invalid_argument.
    Element& scripted(const AXElement& element);
    // Counts the call and runs the hook; then the error of a vanished or failing element, or success.
    AXError beginAccessibilityCall(std::string_view call, const AXElement& element);
    void detachChild(const std::string& parentID, const std::string& childID);
    void removeProcessLocked(std::int32_t pid);
    ProcessStartTime nextStartTime();
    void pasteboardHook(std::string_view call);
    void raiseWindowLocked(std::uint32_t id);
    std::optional<AXElement> hitTest(const std::string& id, double x, double y, int depth) const;
    CaptureImageResult makeImage(const ShareableWindow& window, std::int64_t width, std::int64_t height);

    mutable std::mutex lock_;

    // processes
    std::map<std::int32_t, Process> processes_;
    std::uint64_t clockSeconds_ = 1'700'000'000;
    std::uint64_t clockMicroseconds_ = 0;

    // window server
    std::vector<Window> windows_;  // front to back
    bool windowListAvailable_ = true;
    std::map<std::string, std::optional<std::uint64_t>> currentSpaces_;
    SessionFacts session_{true, false, false};
    std::optional<std::int32_t> frontPID_;
    std::optional<std::function<std::optional<std::uint32_t>(double, double)>> windowAtPoint_;
    bool activateWindowRefused_ = false;
    std::vector<std::uint32_t> activatedWindows_;

    // accessibility
    std::map<std::string, Element> elements_;
    std::uint64_t nextElement_ = 1;
    bool trusted_ = true;
    bool windowNumberLookup_ = true;
    std::function<void(std::string_view, const AXElement&)> accessibilityHook_;
    std::vector<AXWrite> writes_;
    std::vector<AXPerformed> performed_;
    std::size_t accessibilityCalls_ = 0;
    std::size_t prefetches_ = 0;
    std::shared_ptr<std::atomic<std::size_t>> livePrefetches_;

    // events
    bool sourceAvailable_ = true;
    bool routingAvailable_ = true;
    std::vector<PostedEvent> posted_;
    std::function<void(const PostedEvent&)> postHook_;
    EventPoint pointer_;
    std::uint64_t uptime_ = 1'000'000'000;

    // pasteboard
    std::int64_t changeCount_ = 1;
    std::vector<StoredItem> items_;
    bool writeRefused_ = false;
    std::set<std::string, std::less<>> refusedItemTypes_;
    bool providerRefused_ = false;
    bool suppliedDataRefused_ = false;
    std::set<std::string, std::less<>> unreadableTypes_;
    std::function<void(std::string_view)> pasteboardHook_;

    // workspace
    std::vector<RunningApplication> applications_;
    std::optional<std::int32_t> frontmostApplication_;
    bool frontmostScripted_ = false;
    std::vector<std::string> applicationDirectories_;
    std::map<std::string, BundleDescription> bundles_;
    std::map<std::string, FakeLaunchScript> launchScripts_;
    std::map<std::int32_t, int> lookupsUntilFinished_;
    std::int32_t nextLaunchPID_ = 40000;
    bool activationRefused_ = false;
    std::vector<std::int32_t> activated_;
    std::vector<std::int32_t> unhidden_;
    std::vector<std::string> launched_;

    // code signing
    std::map<std::string, std::optional<CodeSignature>> staticCodes_;
    std::map<std::int32_t, std::optional<CodeSignature>> processCodes_;

    // capture
    FakeCaptureScript captureScript_;
    std::deque<std::function<void()>> pendingCaptures_;
    std::size_t captureRequests_ = 0;
};

}  // namespace vek::testing
