/*
 * Admits a request's params against the operation table, then serves them as typed values. The
 * constructor checks the shape, the method, the member names and the enumerated values, so an
 * object that exists has passed them all. It does not check that a parameter is present or has the
 * right type otherwise; that surfaces when an accessor reads it. The accessors share one lookup,
 * and the integer and window readers build on the plain number reader.
 */
#include "protocol/request_parameters.h"

#include <cmath>

#include "protocol/native_failure.h"
#include "protocol/operation_table.h"

namespace vek {

namespace {

// Whether an enumerated parameter's value is allowed: a string from the set, or an array of such strings.
// Returns the failure message, or an empty string when the value passes.
std::string enumFailure(std::string_view name, const JSONValue& value, const AllowedValues& allowed) {
    if (const std::string* text = value.string()) {
        return allowed.contains(*text) ? std::string() : "Unsupported value for " + std::string(name);
    }
    if (const JSONValue::Array* elements = value.array()) {
        // One bad element refuses the whole array, while an empty array passes. The array form is
        // accepted for every enumerated parameter, so ["left"] passes for mouseButton here, though
        // string() would still refuse it.
        for (const JSONValue& element : *elements) {
            const std::string* text = element.string();
            if (text == nullptr || !allowed.contains(*text)) {
                return "Unsupported value for " + std::string(name);
            }
        }
        return {};
    }
    // Reached by numbers, booleans, objects and null.
    return "Invalid enum value for " + std::string(name);
}

}  // namespace

RequestParameters::RequestParameters(const NativeRequest& request) : params_(request.params) {
    const JSONValue::Object* members = params_.object();
    // values() dereferences the object pointer without a test, and relies on this throw to keep
    // any other kind of value out.
    if (members == nullptr) {
        throw NativeFailure::invalidArgument("params must be an object");
    }
    const OperationRow* operation = findOperation(request.method);
    if (operation == nullptr) {
        throw NativeFailure::unsupportedOperation(request.method);
    }
    // Unknown names are refused before any value is looked at.
    for (const auto& [name, value] : *members) {
        if (!operation->parameters.contains(name)) {
            throw NativeFailure::invalidArgument("Unknown operation parameter");
        }
    }
    for (const auto& [name, allowed] : operation->enums) {
        // An absent enumerated parameter is skipped, not refused.
        if (const auto present = members->find(name); present != members->end()) {
            if (std::string message = enumFailure(name, present->second, allowed); !message.empty()) {
                throw NativeFailure::invalidArgument(std::move(message));
            }
        }
    }
}

// The pointer refers into params_ and is valid only as long as this object. Null means absent; a
// member holding JSON null gives a non-null pointer.
const JSONValue* RequestParameters::member(std::string_view name) const {
    const JSONValue::Object& members = values();
    const auto found = members.find(name);
    return found == members.end() ? nullptr : &found->second;
}

bool RequestParameters::contains(std::string_view name) const {
    return member(name) != nullptr;
}

double RequestParameters::number(std::string_view name) const {
    if (const JSONValue* value = member(name)) {
        // A missing member, a wrong type and a non-finite number all fall through to the same
        // message.
        if (const auto number = value->number(); number && std::isfinite(*number)) {
            return *number;
        }
    }
    throw NativeFailure::invalidArgument(std::string(name) + " must be finite");
}

std::int64_t RequestParameters::integer(std::string_view name, std::int64_t lo, std::int64_t hi) const {
    const double value = number(name);
    // [-2^63, 2^63) is exactly the doubles that convert to a signed 64-bit integer without overflow.
    constexpr double limit = 9223372036854775808.0;
    // The range test must precede the cast, because converting an out-of-range double is undefined
    // behaviour. 3.0 passes and 3.5 fails the truncation test.
    if (value == std::trunc(value) && value >= -limit && value < limit) {
        const auto integral = static_cast<std::int64_t>(value);
        if (integral >= lo && integral <= hi) {
            return integral;
        }
    }
    throw NativeFailure::invalidArgument(std::string(name) + " must be an integer in " + std::to_string(lo) +
                                         "..." + std::to_string(hi));
}

std::string RequestParameters::string(std::string_view name) const {
    if (const JSONValue* value = member(name)) {
        if (const std::string* text = value->string()) {
            return *text;
        }
    }
    throw NativeFailure::invalidArgument(std::string(name) + " must be a string");
}

std::optional<std::string> RequestParameters::optionalString(std::string_view name) const {
    // Only absence gives an empty result; a present value of the wrong type throws in string().
    if (!contains(name)) {
        return std::nullopt;
    }
    return string(name);
}

std::optional<bool> RequestParameters::optionalBoolean(std::string_view name) const {
    const JSONValue* value = member(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    // Tests whether the value is a boolean at all, so false is returned as false and not taken for
    // a failure.
    if (const auto flag = value->boolean()) {
        return *flag;
    }
    throw NativeFailure::invalidArgument(std::string(name) + " must be a boolean");
}

std::uint32_t RequestParameters::windowID() const {
    // The upper bound is the largest 32-bit unsigned value, so the cast loses nothing; zero is
    // refused.
    return static_cast<std::uint32_t>(integer("windowId", 1, 4294967295));
}

std::optional<std::uint32_t> RequestParameters::optionalWindowID() const {
    if (!contains("windowId")) {
        return std::nullopt;
    }
    return windowID();
}

std::vector<std::string> RequestParameters::modifiers() const {
    const JSONValue* value = member("modifiers");
    if (value == nullptr) {
        return {};
    }
    const JSONValue::Array* elements = value->array();
    // Stricter than admission, which lets a bare "shift" through as an enumerated string.
    if (elements == nullptr) {
        throw NativeFailure::invalidArgument("modifiers must be an array");
    }
    std::vector<std::string> names;
    names.reserve(elements->size());
    for (const JSONValue& element : *elements) {
        const std::string* text = element.string();
        if (text == nullptr) {
            throw NativeFailure::invalidArgument("Unsupported key modifier");
        }
        // Repeated names are kept.
        names.push_back(*text);
    }
    return names;
}

}  // namespace vek
