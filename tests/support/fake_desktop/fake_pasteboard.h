#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pasteboard.h"

namespace vek::testing {

// The clipboard of the fake desktop: items with eager data and lazy providers, a change count, refusals
// to inject, and reads as another application would make them.
//
// Thread-safe; providers and the hook are called without the lock.
class FakePasteboard final : public Pasteboard {
public:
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

    std::int64_t changeCount() override;
    std::optional<std::vector<std::vector<std::string>>> itemTypes() override;
    std::optional<PasteboardBytes> data(std::size_t item, std::string_view type) override;
    std::unique_ptr<PasteboardItem> makeItem() override;
    std::int64_t clearContents() override;
    bool writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) override;

private:
    struct StoredItem {
        std::vector<std::pair<std::string, PasteboardBytes>> data;
        std::shared_ptr<PasteboardDataProvider> provider;
        std::vector<std::string> providedTypes;
    };
    class FakeItem;
    class FakeSink;

    void hook(std::string_view call);

    mutable std::mutex lock_;
    std::int64_t changeCount_ = 1;
    std::vector<StoredItem> items_;
    bool writeRefused_ = false;
    std::set<std::string, std::less<>> refusedItemTypes_;
    bool providerRefused_ = false;
    bool suppliedDataRefused_ = false;
    std::set<std::string, std::less<>> unreadableTypes_;
    std::function<void(std::string_view)> hook_;
};

}  // namespace vek::testing
