#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vek {

using PasteboardBytes = std::vector<std::uint8_t>;

// Type names of the clipboard (X11 targets on Linux; the backend also answers the legacy text targets).
namespace pasteboardtype {
inline constexpr std::string_view kString = "text/plain;charset=utf-8";
inline constexpr std::string_view kHTML = "text/html";
}  // namespace pasteboardtype

// Where a provider puts the data it was asked for. Thread: the thread of the provider callback.
class PasteboardItemSink {
public:
    virtual ~PasteboardItemSink() = default;
    // False when the platform refuses the data.
    virtual bool setData(std::string_view type, const PasteboardBytes& data) = 0;
};

// Produces an item's data lazily, only when a reader asks for it (X11: a SelectionRequest).
// Called on the thread where the backend answers readers (X11: the display's event thread), possibly
// while a paste waits on the main thread; so a provider locks its state. Never called after the item has
// been replaced.
class PasteboardDataProvider {
public:
    virtual ~PasteboardDataProvider() = default;
    virtual void provideData(PasteboardItemSink& item, const std::string& type) = 0;
};

// An item being prepared for writeItems; made by the pasteboard it is written to.
class PasteboardItem {
public:
    virtual ~PasteboardItem() = default;
    // Each returns false when the platform refuses the request.
    virtual bool setData(std::string_view type, const PasteboardBytes& data) = 0;
    virtual bool setDataProvider(std::shared_ptr<PasteboardDataProvider> provider,
                                 const std::vector<std::string>& types) = 0;
};

// The system clipboard (the X11 CLIPBOARD selection). Every ordering and ownership rule of a paste
// lives above; this is only counts, items and providers. Thread: the main thread.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Grows whenever the contents change hands (X11: every owner change seen through XFixes).
    virtual std::int64_t changeCount() = 0;
    // The types of each item currently on the pasteboard, in order; none when it has no items.
    virtual std::optional<std::vector<std::vector<std::string>>> itemTypes() = 0;
    // The data of one item for one type; none when it cannot be read.
    virtual std::optional<PasteboardBytes> data(std::size_t item, std::string_view type) = 0;

    virtual std::unique_ptr<PasteboardItem> makeItem() = 0;
    // Empties the pasteboard and takes it over; returns the new change count.
    virtual std::int64_t clearContents() = 0;
    // Publishes the items (made by makeItem of this pasteboard); false when refused.
    virtual bool writeItems(std::vector<std::unique_ptr<PasteboardItem>> items) = 0;
};

}  // namespace vek
