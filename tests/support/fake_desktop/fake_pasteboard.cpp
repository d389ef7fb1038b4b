/*
 * Simulates a clipboard as a list of stored items plus a change count that rises with each clear
 * or write. Items are built detached through makeItem and become visible only when writeItems
 * moves their content in. Lazy types stay with their provider until readAsApplication asks for
 * them, and the supplied bytes are then kept as eager data. The interface methods run the test's
 * hook before taking the lock, so whatever the hook scripts already applies to the call that
 * triggered it.
 */
#include "fake_desktop/fake_pasteboard.h"

#include <algorithm>

namespace vek::testing {

// An item under construction; remembers which pasteboard made it so writeItems can refuse foreign ones.
class FakePasteboard::FakeItem final : public PasteboardItem {
public:
    // Holds a plain reference, so the pasteboard must outlive each item it makes.
    explicit FakeItem(FakePasteboard& pasteboard) : pasteboard_(pasteboard) {}

    // Takes the pasteboard's lock because the refusal set lives there. A refused type leaves the
    // item unchanged.
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        std::lock_guard guard(pasteboard_.lock_);
        if (pasteboard_.refusedItemTypes_.contains(type)) {
            return false;
        }
        // A repeated type is appended, not replaced; readers stop at the first match, so the
        // earliest bytes win.
        item.data.emplace_back(std::string(type), data);
        return true;
    }
    bool setDataProvider(std::shared_ptr<PasteboardDataProvider> provider,
                         const std::vector<std::string>& types) override {
        std::lock_guard guard(pasteboard_.lock_);
        if (pasteboard_.providerRefused_ || !provider) {
            return false;
        }
        // A second provider replaces the first together with its type list.
        item.provider = std::move(provider);
        item.providedTypes = types;
        return true;
    }

    FakePasteboard& pasteboard_;
    StoredItem item;
};

// Receives what a provider supplies during readAsApplication.
class FakePasteboard::FakeSink final : public PasteboardItemSink {
public:
    // The refusal flag is fixed when the sink is built, so changing the script while a provider
    // runs does not affect that read.
    FakeSink(bool refuse, std::string type) : refuse_(refuse), type_(std::move(type)) {}
    bool setData(std::string_view type, const PasteboardBytes& data) override {
        // Only the type being read is accepted. A provider that offers another type gets false,
        // and the read ends with none unless the right type follows.
        if (refuse_ || type != type_) {
            return false;
        }
        supplied = data;
        return true;
    }
    std::optional<PasteboardBytes> supplied;

private:
    bool refuse_;
    std::string type_;
};

void FakePasteboard::hook(std::string_view call) {
    // This local hides the method of the same name, so the call below runs the copied function and
    // does not recurse.
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard guard(lock_);
        hook = hook_;
    }
    if (hook) {
        hook(call);
    }
}

void FakePasteboard::foreignWrite(PasteboardContents items) {
    std::lock_guard guard(lock_);
    items_.clear();
    for (auto& item : items) {
        // Foreign items carry eager data only: no provider and no provided types.
        items_.push_back(StoredItem{std::move(item), nullptr, {}});
    }
    ++changeCount_;
}

FakePasteboard::PasteboardContents FakePasteboard::pasteboardContents() const {
    std::lock_guard guard(lock_);
    PasteboardContents contents;
    for (const auto& item : items_) {
        // An item with only lazy types still adds an empty entry, so positions match those used by
        // data().
        contents.push_back(item.data);
    }
    return contents;
}

std::optional<PasteboardBytes> FakePasteboard::readAsApplication(std::string_view type) {
    std::shared_ptr<PasteboardDataProvider> provider;
    bool refuse = false;
    std::int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        if (items_.empty()) {
            return std::nullopt;
        }
        // Only the first item is consulted, and eager data wins over the provider.
        auto& item = items_.front();
        for (const auto& [t, bytes] : item.data) {
            if (t == type) {
                return bytes;
            }
        }
        if (!item.provider || std::find(item.providedTypes.begin(), item.providedTypes.end(), type) ==
                                  item.providedTypes.end()) {
            return std::nullopt;
        }
        provider = item.provider;
        refuse = suppliedDataRefused_;
        // Remembered so that a clipboard change during the provider call can be noticed
        // afterwards.
        count = changeCount_;
    }
    FakeSink sink(refuse, std::string(type));
    // Runs unlocked, since the provider may use the pasteboard itself; the shared pointer copy
    // keeps it alive even if the item is dropped meanwhile.
    provider->provideData(sink, std::string(type));
    if (!sink.supplied) {
        return std::nullopt;
    }
    std::lock_guard guard(lock_);
    // Stores the bytes only if the same contents are still there. If the count was 5 and the
    // provider's work led to a clear, it is now 6: the reader still gets the bytes, but they are
    // not attached to a newer item.
    if (changeCount_ == count && !items_.empty()) {
        items_.front().data.emplace_back(std::string(type), *sink.supplied);
    }
    return sink.supplied;
}

void FakePasteboard::setPasteboardWriteRefused(bool refused) {
    std::lock_guard guard(lock_);
    writeRefused_ = refused;
}

void FakePasteboard::setItemDataRefused(std::string type, bool refused) {
    std::lock_guard guard(lock_);
    if (refused) {
        refusedItemTypes_.insert(std::move(type));
    } else {
        refusedItemTypes_.erase(type);
    }
}

void FakePasteboard::setProviderRefused(bool refused) {
    std::lock_guard guard(lock_);
    providerRefused_ = refused;
}

void FakePasteboard::setSuppliedDataRefused(bool refused) {
    std::lock_guard guard(lock_);
    suppliedDataRefused_ = refused;
}

void FakePasteboard::setPasteboardTypeUnreadable(std::string type, bool unreadable) {
    std::lock_guard guard(lock_);
    if (unreadable) {
        unreadableTypes_.insert(std::move(type));
    } else {
        unreadableTypes_.erase(type);
    }
}

void FakePasteboard::setPasteboardHook(std::function<void(std::string_view)> hook) {
    std::lock_guard guard(lock_);
    hook_ = std::move(hook);
}

std::int64_t FakePasteboard::changeCount() {
    hook("changeCount");
    std::lock_guard guard(lock_);
    return changeCount_;
}

std::optional<std::vector<std::vector<std::string>>> FakePasteboard::itemTypes() {
    hook("itemTypes");
    std::lock_guard guard(lock_);
    if (items_.empty()) {
        return std::nullopt;
    }
    std::vector<std::vector<std::string>> types;
    for (const auto& item : items_) {
        std::vector<std::string> itemTypes;
        for (const auto& [type, bytes] : item.data) {
            itemTypes.push_back(type);
        }
        for (const auto& type : item.providedTypes) {
            // A lazy type that has already been supplied is in both lists, and this check reports
            // it once.
            if (std::find(itemTypes.begin(), itemTypes.end(), type) == itemTypes.end()) {
                itemTypes.push_back(type);
            }
        }
        types.push_back(std::move(itemTypes));
    }
    return types;
}

std::optional<PasteboardBytes> FakePasteboard::data(std::size_t item, std::string_view type) {
    hook("data");
    std::lock_guard guard(lock_);
    // Providers are not asked here, so a lazy type reads as none until readAsApplication has
    // stored it.
    if (item >= items_.size() || unreadableTypes_.contains(type)) {
        return std::nullopt;
    }
    for (const auto& [t, bytes] : items_[item].data) {
        if (t == type) {
            return bytes;
        }
    }
    return std::nullopt;
}

std::unique_ptr<PasteboardItem> FakePasteboard::makeItem() {
    hook("makeItem");
    return std::make_unique<FakeItem>(*this);
}

std::int64_t FakePasteboard::clearContents() {
    hook("clearContents");
    std::lock_guard guard(lock_);
    items_.clear();
    return ++changeCount_;
}

bool FakePasteboard::writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) {
    hook("writeItems");
    std::lock_guard guard(lock_);
    if (writeRefused_) {
        return false;
    }
    // Items are gathered here first, so one foreign item makes the whole write fail with the
    // clipboard and its count untouched.
    std::vector<StoredItem> stored;
    for (auto& item : items) {
        auto* fake = dynamic_cast<FakeItem*>(item.get());
        if (!fake || &fake->pasteboard_ != this) {
            return false;
        }
        stored.push_back(std::move(fake->item));
    }
    for (auto& item : stored) {
        // Appends to what is there; replacing needs clearContents first. From a count of 1, a
        // clear gives 2 and the write gives 3.
        items_.push_back(std::move(item));
    }
    ++changeCount_;
    return true;
}

}  // namespace vek::testing
