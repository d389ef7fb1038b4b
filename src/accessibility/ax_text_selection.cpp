// Writing a text control's selection, found by its content and checked after it was set.
#include "accessibility/ax_access.h"
#include "accessibility/text_selection.h"

namespace vek {

namespace {

// The control's value, only when it is text.
std::optional<std::string> textValue(const AXAccess::Value& value) {
    if (value) {
        if (const auto* text = value->get<std::string>()) {
            return *text;
        }
    }
    return std::nullopt;
}

}  // namespace

// Finds the text in the control's current value, selects it, then reads the control back. Each
// stage that does not hold throws its own failure.
void AXAccess::selectText(const AXElement& element, std::string_view text,
                          const std::optional<std::string>& prefix, const std::optional<std::string>& suffix,
                          std::string_view mode) {
    requireEnabled(element);
    std::optional<bool> settable = writable(element, axname::kSelectedTextRange);
    std::optional<std::string> value;
    // The value is read only when the range is known to be settable, so an unwritable range, an
    // unknown one and a value that is not text all end in the same failure.
    if (settable.value_or(false)) {
        value = textValue(attribute(element, axname::kValue));
    }
    if (!value) {
        throw NativeFailure::selectionNotWritable();
    }
    TextSelection::Range range = TextSelection::range(*value, text, prefix, suffix, mode);
    AXAttributeValue box{AXRange{range.location, range.length}};

    // The offsets belong to the value read above. If the text has changed since, they could cover
    // other characters, so nothing is set.
    if (textValue(attribute(element, axname::kValue)) != value) {
        throw NativeFailure::textChangedBeforeSelection();
    }
    prepare(element);
    if (AXError error = service().setAttributeValue(element, axname::kSelectedTextRange, box)) {
        throw failure(error, "set text selection");
    }
    // A successful set is not taken as proof: location, length and the whole value must all match.
    auto selected = textRange(attribute(element, axname::kSelectedTextRange));
    auto after = textValue(attribute(element, axname::kValue));
    if (!selected || selected->first != range.location || selected->second != range.length ||
        after != value) {
        throw NativeFailure::selectionNotRetained();
    }
}

}  // namespace vek
