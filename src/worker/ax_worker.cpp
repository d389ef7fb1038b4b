/*
 * Keeps the tables that tie one request of a connection to the next. acquire() turns a process
 * into a handle, validateIdentity() turns the handle back into a process that still runs, and
 * snapshots and window bounds are filed under that handle for later element and coordinate
 * requests. Entries go when their process fails verification, the session is not known to be
 * unlocked, or the worker shuts down.
 */
#include "worker/ax_worker.h"

#include <limits>
#include <utility>

#include "accessibility/ax_access.h"
#include "capture/screenshot_trace.h"
#include "capture/window_geometry.h"
#include "protocol/cancellation_latch.h"
#include "protocol/native_failure.h"
#include "protocol/request_parameters.h"

namespace vek {

namespace {

NativeFailure expiredSnapshot() {
    return NativeFailure::snapshotExpired();
}

}  // namespace

AXWorker::AXWorker(Platform platform, std::shared_ptr<CancellationLatch> cancellation, float axTimeout,
                   double textEventInterval, IdentifierMint mint)
    : platform_(platform),
      native_(platform),
      // Every operation starts with the latch check; a worker built without a latch gets one of its own
      // rather than crashing there.
      cancellation_(cancellation ? std::move(cancellation) : std::make_shared<CancellationLatch>()),
      axTimeout_(axTimeout),
      textEventInterval_(textEventInterval),
      mint_(std::move(mint)) {}

AXWorker::~AXWorker() = default;

std::string AXWorker::identifier(std::string_view kind) {
    return mint_.identifier(kind);
}

// Looks for the pid first and then compares the start time. If pid 500 started at second 100 has a
// handle, the same pair gets it back, while pid 500 started at second 200 loses the old handle and
// gets a new one. Pending targets have no identity and are passed over.
std::string AXWorker::acquire(const ProcessIdentity& identity) {
    for (const auto& [handle, target] : targets_) {
        const ProcessIdentity* running = target.runningIdentity();
        if (running == nullptr || running->pid != identity.pid) {
            continue;
        }
        if (running->startedSeconds == identity.startedSeconds &&
            running->startedMicroseconds == identity.startedMicroseconds) {
            return handle;
        }
        // The pid now names a new process; the old handle must never reach it.
        std::string stale = handle;
        // The copy is needed because `handle` refers to the map key that forget() erases first and
        // still compares with afterwards. The loop must end here too, as its iterator went with
        // the entry.
        forget(stale);
        break;
    }
    std::string handle = identifier("app");
    targets_.insert_or_assign(handle, ApplicationTarget::running(identity));
    return handle;
}

void AXWorker::forget(const std::string& handle) {
    targets_.erase(handle);
    // A handle can have several snapshots, one per scope, so the whole map is scanned.
    std::erase_if(snapshots_, [&](const auto& entry) { return entry.first.appHandle == handle; });
    observedWindowBounds_.erase(handle);
    hovers_.erase(handle);
}

ProcessIdentity AXWorker::validateIdentity(const std::string& handle) {
    // Checked before the lookup: shutdown() empties `targets_`, so a closed worker would otherwise
    // report an expired handle.
    if (closed_) {
        throw NativeFailure::handlesClosed();
    }
    auto found = targets_.find(handle);
    // A pending handle fails like an unknown one, since it has no process to verify.
    if (found == targets_.end() || !found->second.isRunning()) {
        throw NativeFailure::appHandleExpired();
    }
    ProcessIdentity identity = *found->second.runningIdentity();
    try {
        native_.verify(identity);
    } catch (const NativeFailure&) {
        forget(handle);
        throw;
    }
    return identity;
}

void AXWorker::setTarget(const std::string& handle, ApplicationTarget target) {
    targets_.insert_or_assign(handle, std::move(target));
}

// The map is keyed by scope, not by id, so this is a scan. Storing a new snapshot for a scope
// makes the id of the previous one expire. The reference holds until that scope is replaced or
// dropped.
const NativeSnapshot& AXWorker::snapshot(const std::string& handle, const std::string& snapshotID) const {
    for (const auto& [scope, stored] : snapshots_) {
        if (scope.appHandle == handle && stored.id == snapshotID) {
            return stored;
        }
    }
    throw expiredSnapshot();
}

AXElement AXWorker::element(const std::string& handle, const RequestParameters& params) const {
    std::string snapshotID = params.string("snapshotId");
    const NativeSnapshot& found = snapshot(handle, snapshotID);
    std::int64_t index = params.integer("elementIndex", 0, std::numeric_limits<std::int64_t>::max());
    // The index is a key of the snapshot's element map, so a gap in the numbering is reported as
    // missing.
    auto element = found.elements.find(index);
    if (element == found.elements.end()) {
        throw NativeFailure::elementNotInSnapshot();
    }
    return element->second;
}

void AXWorker::coordinateSnapshot(const std::string& handle, const RequestParameters& params,
                                  std::uint32_t windowID) const {
    if (!params.contains("snapshotId")) {
        return;
    }
    const NativeSnapshot& found = snapshot(handle, params.string("snapshotId"));
    // A snapshot without a window covers the whole application and passes for any window; one
    // limited to window 7 fails for window 9.
    if (found.scope.windowID && *found.scope.windowID != windowID) {
        throw NativeFailure::snapshotOfAnotherWindow();
    }
}

void AXWorker::storeSnapshot(NativeSnapshot snapshot) {
    // The key is copied before the snapshot is moved, so that the stored value keeps its own scope
    // equal to its key.
    SnapshotScope scope = snapshot.scope;
    snapshots_.insert_or_assign(std::move(scope), std::move(snapshot));
}

void AXWorker::dropSnapshot(const SnapshotScope& scope) {
    snapshots_.erase(scope);
}

void AXWorker::recordObservedBounds(const std::string& handle, std::uint32_t windowID, WindowBounds bounds) {
    observedWindowBounds_[handle].insert_or_assign(windowID, bounds);
}

void AXWorker::dropObservedBounds(const std::string& handle, std::optional<std::uint32_t> windowID) {
    if (!windowID) {
        observedWindowBounds_.erase(handle);
        return;
    }
    // Uses find() because operator[] would add an empty entry for a handle that has no bounds.
    auto found = observedWindowBounds_.find(handle);
    if (found != observedWindowBounds_.end()) {
        found->second.erase(*windowID);
    }
}

std::optional<WindowBounds> AXWorker::observedBounds(const std::string& handle,
                                                     std::uint32_t windowID) const {
    auto windows = observedWindowBounds_.find(handle);
    if (windows == observedWindowBounds_.end()) {
        return std::nullopt;
    }
    auto bounds = windows->second.find(windowID);
    if (bounds == windows->second.end()) {
        return std::nullopt;
    }
    return bounds->second;
}

std::optional<bool> AXWorker::observeSession() {
    std::optional<bool> locked = native_.sessionLocked();
    // An unknown state counts as locked: only a definite false keeps the snapshots and bounds. The
    // handles stay in every case, and the caller gets the raw answer to tell unknown from locked.
    if (locked.value_or(true)) {
        snapshots_.clear();
        observedWindowBounds_.clear();
    }
    return locked;
}

void AXWorker::requireSession() {
    // Observing comes first, so the stale state is already dropped when the check throws.
    NativePlatform::requireUnlocked(observeSession());
}

void AXWorker::shutdown() {
    executor_.checkIsolated();
    closed_ = true;
    snapshots_.clear();
    observedWindowBounds_.clear();
    targets_.clear();
    access_.reset();
}

// The reference is good until shutdown() destroys the object, so callers should ask again rather
// than keep it.
AXAccess& AXWorker::ax() {
    if (!access_) {
        access_ = std::make_unique<AXAccess>(platform_, axTimeout_, cancellation_);
    }
    return *access_;
}

}  // namespace vek
