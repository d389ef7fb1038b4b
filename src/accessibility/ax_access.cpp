/*
 * Reads attributes, action names, window numbers and attribute batches from accessibility
 * elements, and performs actions or sets values on them. Calls on an element come after prepare(),
 * which stops on cancellation and sets the messaging timeout. Replies are sorted into a value, an
 * empty result when the element has nothing to give, or a thrown NativeFailure. The conversions
 * near the end turn raw values into typed ones, and nodeObservation() lets a batch from metadata()
 * and a caller's own reader be used the same way. The latch and the set of enabled processes carry
 * state from call to call.
 */
#include "accessibility/ax_access.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "protocol/cancellation_latch.h"

namespace vek {

namespace {

// These errors mean that the element lacks the value, so callers report absence instead of
// failing.
bool isNoValueError(AXError error) {
    return error == axerror::kNoValue || error == axerror::kNotImplemented ||
           error == axerror::kAttributeUnsupported;
}

bool isOptionalAttribute(std::string_view name) {
    return std::find(AXAccess::optionalAttributes.begin(), AXAccess::optionalAttributes.end(), name) !=
           AXAccess::optionalAttributes.end();
}

}  // namespace

// A null latch is replaced by a fresh one, so checkCancellation() can dereference it without a
// test. Window number support is looked up once here and kept.
AXAccess::AXAccess(Platform platform, float timeout, std::shared_ptr<CancellationLatch> cancellation)
    : platform_(platform),
      native_(platform),
      timeout_(timeout),
      cancellation_(cancellation ? std::move(cancellation) : std::make_shared<CancellationLatch>()),
      windowFunction_(platform.accessibility.hasWindowNumberLookup()) {}

void AXAccess::checkCancellation() const {
    cancellation_->check();
}

// Must run before a request to the element: it throws if work was cancelled, then applies the
// timeout to this very element. A nonzero error is thrown at once, so the request itself is not
// sent.
void AXAccess::prepare(const AXElement& element) {
    checkCancellation();
    if (AXError error = service().setMessagingTimeout(element, timeout_)) {
        throw failure(error, "set AX messaging timeout");
    }
}

NativeFailure AXAccess::failure(AXError error, std::string_view operation) {
    return NativeFailure::accessibility(operation, error);
}

AXAccess::Value AXAccess::attribute(const AXElement& element, std::string_view name) {
    prepare(element);
    AXReply<AXAttributeValue> reply = service().copyAttributeValue(element, name);
    if (reply.error == axerror::kSuccess) {
        // Success without a value is thrown as an error, because returning nothing would look like
        // an absent attribute.
        if (!reply.value) {
            throw NativeFailure::nativeError("Accessibility " + std::string(name) +
                                             " returned no value after success");
        }
        return std::move(reply.value);
    }
    if (isNoValueError(reply.error)) {
        return std::nullopt;
    }
    // The general failure code counts as absence only for names on the optional list; for other
    // attributes it is thrown below.
    if (reply.error == axerror::kFailure && isOptionalAttribute(name)) {
        return std::nullopt;
    }
    throw failure(reply.error, "read " + std::string(name));
}

// An empty result means the element does not offer the attribute, while false means it cannot be
// set. Success without a flag is read as false.
std::optional<bool> AXAccess::writable(const AXElement& element, std::string_view name) {
    prepare(element);
    AXReply<bool> reply = service().isAttributeSettable(element, name);
    if (reply.error == axerror::kSuccess) {
        return reply.value.value_or(false);
    }
    if (isNoValueError(reply.error)) {
        return std::nullopt;
    }
    throw failure(reply.error, "read attribute writability");
}

std::vector<std::string> AXAccess::actions(const AXElement& element) {
    prepare(element);
    AXReply<AXAttributeValue::Array> reply = service().copyActionNames(element);
    switch (reply.error) {
        case axerror::kSuccess:
            break;
        // Here the general failure code also means no actions, whatever the element, unlike in
        // attribute().
        case axerror::kNoValue:
        case axerror::kNotImplemented:
        case axerror::kActionUnsupported:
        case axerror::kAttributeUnsupported:
        case axerror::kFailure:
            return {};
        default:
            throw failure(reply.error, "read actions");
    }
    std::vector<std::string> names;
    if (!reply.value) {
        return names;
    }
    names.reserve(reply.value->size());
    for (const AXAttributeValue& value : *reply.value) {
        const auto* text = value.get<std::string>();
        // One entry that is not a string rejects the whole list, so callers don't get a partial
        // set of actions.
        if (text == nullptr) {
            throw NativeFailure::nativeError("Accessibility actions are not strings");
        }
        names.push_back(*text);
    }
    return names;
}

// Only an explicit false blocks the caller. An absent attribute gives an empty optional, which
// does not equal false, so such an element counts as enabled.
void AXAccess::requireEnabled(const AXElement& element) {
    if (booleanValue(attribute(element, axname::kEnabled), axname::kEnabled) == false) {
        throw NativeFailure::nativeError("Accessibility element is disabled");
    }
}

void AXAccess::perform(const AXElement& element, std::string_view action) {
    requireEnabled(element);
    // Reading the enabled state took a round trip to the element, so cancellation is checked again
    // right before the action takes effect.
    prepare(element);
    if (AXError error = service().performAction(element, action)) {
        throw failure(error, "perform " + std::string(action));
    }
}

void AXAccess::setValue(const AXElement& element, const std::string& value) {
    requireEnabled(element);
    prepare(element);
    if (AXError error = service().setAttributeValue(element, axname::kValue, AXAttributeValue{value})) {
        throw failure(error, "set AXValue");
    }
}

void AXAccess::enableAX(const AXElement& application, const ProcessIdentity& identity) {
    ProcessIdentityKey key(identity);
    if (enabledProcesses_.contains(key)) {
        return;
    }
    prepare(application);
    AXError error =
        service().setAttributeValue(application, axname::kManualAccessibility, AXAttributeValue{true});
    // The second attribute is tried only when the first is unsupported, and its result then
    // replaces the error judged below.
    if (error == axerror::kAttributeUnsupported) {
        error =
            service().setAttributeValue(application, axname::kEnhancedUserInterface, AXAttributeValue{true});
    }
    // Only success is remembered, so a later call for the same process tries again after a
    // failure. Errors other than the disabled API are passed over without a throw.
    if (error == axerror::kSuccess) {
        enabledProcesses_.insert(key);
    } else if (error == axerror::kAPIDisabled) {
        throw failure(error, "enable application accessibility");
    }
}

std::optional<std::uint32_t> AXAccess::windowID(const AXElement& element) {
    prepare(element);
    if (!windowFunction_) {
        return std::nullopt;
    }
    AXReply<std::uint32_t> reply = service().windowNumber(element);
    if (reply.error != axerror::kSuccess) {
        if (isNoValueError(reply.error)) {
            return std::nullopt;
        }
        throw failure(reply.error, "resolve window ID");
    }
    // Zero is treated as no window, the same as a missing number.
    if (!reply.value || *reply.value == 0) {
        return std::nullopt;
    }
    return reply.value;
}

std::optional<std::uint32_t> AXAccess::focusedWindowID(std::int32_t pid) {
    AXElement application = service().applicationElement(pid);
    Value focused = attribute(application, axname::kFocusedWindow);
    if (!focused) {
        return std::nullopt;
    }
    return windowID(elementValue(focused, axname::kFocusedWindow));
}

// Without a position the size is not requested, which saves a call. The overload below combines
// the two values.
std::optional<WindowBounds> AXAccess::bounds(const AXElement& element) {
    Value position = attribute(element, axname::kPosition);
    if (!position) {
        return std::nullopt;
    }
    return bounds(position, attribute(element, axname::kSize));
}

std::optional<AXAccess::Attributes> AXAccess::metadata(const AXElement& element) {
    return metadata(element, nodeAttributes);
}

// An empty result means the element cannot serve batches at all, not that it has no attributes;
// nodeObservation() then uses its fallback.
std::optional<AXAccess::Attributes> AXAccess::metadata(const AXElement& element,
                                                       std::span<const std::string_view> names) {
    prepare(element);
    AXReply<AXAttributeValue::Array> reply = service().copyMultipleAttributeValues(element, names);
    if (reply.error == axerror::kNotImplemented || reply.error == axerror::kAttributeUnsupported) {
        return std::nullopt;
    }
    if (reply.error != axerror::kSuccess) {
        throw failure(reply.error, "read node attributes");
    }
    // Values are matched to names by index alone, so a reply of another length could put a value
    // under the wrong name.
    if (!reply.value || reply.value->size() != names.size()) {
        throw NativeFailure::nativeError("Accessibility batch returned mismatched attribute values");
    }
    Attributes attributes;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Values are stored raw: nulls and boxed errors stay in the map until batchAttribute()
        // interprets them, so one bad attribute fails only when it is read.
        attributes.insert_or_assign(std::string(names[i]), std::move((*reply.value)[i]));
    }
    return attributes;
}

AXNodeObservation AXAccess::nodeObservation(std::optional<Attributes> attributes,
                                            AXNodeObservation::Read fallback) {
    AXNodeObservation::Read read;
    if (!attributes) {
        read = std::move(fallback);
    } else {
        // The map sits behind a shared pointer, so copies of the reader share one batch and it
        // lives as long as any of them.
        read = [attributes =
                    std::make_shared<const Attributes>(std::move(*attributes))](std::string_view name) {
            auto found = attributes->find(name);
            // A name that was not in the batch is an error in the caller's request, not an absent
            // attribute, so it throws.
            if (found == attributes->end()) {
                throw NativeFailure::nativeError("Missing requested observation attribute");
            }
            return batchAttribute(found->second, name);
        };
    }
    // The role is read before the reader is moved into the observation. An absent role becomes
    // "AXUnknown", but one that is not a string throws.
    std::string role = stringValue(read(axname::kRole), axname::kRole).value_or("AXUnknown");
    return AXNodeObservation(std::move(role), std::move(read));
}

// ---- Value conversions ---------------------------------------------------------------------------------

std::optional<std::string> AXAccess::stringValue(const Value& value, std::string_view attribute) {
    if (!value) {
        return std::nullopt;
    }
    const auto* text = value->get<std::string>();
    if (text == nullptr) {
        throw NativeFailure::nativeError("Accessibility " + std::string(attribute) + " is not a string");
    }
    return *text;
}

std::optional<bool> AXAccess::booleanValue(const Value& value, std::string_view attribute) {
    if (!value) {
        return std::nullopt;
    }
    const auto* flag = value->get<bool>();
    if (flag == nullptr) {
        throw NativeFailure::nativeError("Accessibility " + std::string(attribute) + " is not a boolean");
    }
    return *flag;
}

// Unlike the optional conversions, this one throws for an absent value too, so callers that accept
// absence must test for it first, as focusedWindowID() does.
AXElement AXAccess::elementValue(const Value& value, std::string_view name) {
    const AXElement* element = value ? value->get<AXElement>() : nullptr;
    if (element == nullptr) {
        throw NativeFailure::nativeError("Accessibility " + std::string(name) + " is not an element");
    }
    return *element;
}

std::vector<AXElement> AXAccess::childValues(const Value& value, std::string_view attribute) {
    if (!value) {
        return {};
    }
    const auto* array = value->get<AXAttributeValue::Array>();
    if (array == nullptr) {
        throw NativeFailure::nativeError("Accessibility " + std::string(attribute) + " is not an array");
    }
    std::vector<AXElement> children;
    children.reserve(array->size());
    for (const AXAttributeValue& item : *array) {
        const auto* element = item.get<AXElement>();
        if (element == nullptr) {
            throw NativeFailure::nativeError("Accessibility " + std::string(attribute) +
                                             " is not an element");
        }
        children.push_back(*element);
    }
    return children;
}

// Returns location and length, not start and end: a range at 5 with length 3 gives 5 and 3.
// Absence gives an empty result, while a wrong type or a negative part throws.
std::optional<std::pair<std::int64_t, std::int64_t>> AXAccess::textRange(const Value& value) {
    if (!value) {
        return std::nullopt;
    }
    const bool boxed =
        value->is<AXPoint>() || value->is<AXSize>() || value->is<AXRange>() || value->is<AXErrorBox>();
    if (!boxed) {
        throw NativeFailure::nativeError("AXSelectedTextRange is not an accessibility value");
    }
    const auto* range = value->get<AXRange>();
    if (range == nullptr || range->location < 0 || range->length < 0) {
        throw NativeFailure::nativeError("AXSelectedTextRange is not a valid range");
    }
    return std::pair{range->location, range->length};
}

// Lenient where the other conversions throw: a wrong type, NaN or infinity yields no bounds.
// Negative sizes are passed on unchanged.
std::optional<WindowBounds> AXAccess::bounds(const Value& position, const Value& size) {
    if (!position || !size) {
        return std::nullopt;
    }
    const auto* point = position->get<AXPoint>();
    const auto* extent = size->get<AXSize>();
    if (point == nullptr || extent == nullptr) {
        return std::nullopt;
    }
    if (!std::isfinite(point->x) || !std::isfinite(point->y) || !std::isfinite(extent->width) ||
        !std::isfinite(extent->height)) {
        return std::nullopt;
    }
    return WindowBounds{point->x, point->y, extent->width, extent->height};
}

// Turns a control's value into text: true becomes "1", 0.5 becomes "0.5" and 3.0 becomes "3".
// Values of other types give an empty result instead of an error.
std::optional<std::string> AXAccess::controlValue(const Value& value) {
    if (!value) {
        return std::nullopt;
    }
    if (const auto* text = value->get<std::string>()) {
        return *text;
    }
    if (const auto* flag = value->get<bool>()) {
        return *flag ? "1" : "0";
    }
    if (const auto* number = value->get<double>()) {
        std::array<char, 64> buffer{};
        auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *number);
        if (error != std::errc()) {
            return std::nullopt;
        }
        return std::string(buffer.data(), end);
    }
    return std::nullopt;
}

// Applies the rules of attribute() to one batch entry, whose error arrives boxed inside the value,
// so both ways of reading agree on what counts as absent.
AXAccess::Value AXAccess::batchAttribute(const AXAttributeValue& value, std::string_view name) {
    if (value.is<AXNull>()) {
        return std::nullopt;
    }
    const auto* box = value.get<AXErrorBox>();
    if (box == nullptr) {
        return value;
    }
    // A box exists to carry an error, so one holding success contradicts itself and is rejected.
    if (box->error == axerror::kSuccess) {
        throw NativeFailure::nativeError("Accessibility batch returned an invalid attribute error");
    }
    if (isNoValueError(box->error) || (box->error == axerror::kFailure && isOptionalAttribute(name))) {
        return std::nullopt;
    }
    throw failure(box->error, "read " + std::string(name));
}

std::optional<std::string> AXAccess::role(const AXElement& element) {
    return stringValue(attribute(element, axname::kRole), axname::kRole);
}

}  // namespace vek
