#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"
#include "protocol/native_request.h"

namespace vek {

// The admitted `params` of a request: a read-only value through which operations read typed parameters.
// Its accessors own the wording of every type and range message ("INVALID_ARGUMENT"). A member that is
// present with the value null counts as present and so fails every typed accessor.
class RequestParameters {
public:
    // Admission against the operation table; throws NativeFailure at the first failing check:
    // params not an object, unknown method ("UNSUPPORTED"), unknown parameter, bad enumerated value.
    explicit RequestParameters(const NativeRequest& request);

    double number(std::string_view name) const;
    // `lo` and `hi` are inclusive.
    std::int64_t integer(std::string_view name, std::int64_t lo, std::int64_t hi) const;
    std::string string(std::string_view name) const;
    std::optional<std::string> optionalString(std::string_view name) const;
    std::optional<bool> optionalBoolean(std::string_view name) const;
    std::uint32_t windowID() const;
    std::optional<std::uint32_t> optionalWindowID() const;
    // Empty when absent; the names in order, not checked against the key table (admission did that for
    // the methods that enumerate them).
    std::vector<std::string> modifiers() const;
    bool contains(std::string_view name) const;

    const JSONValue::Object& values() const { return *params_.object(); }

private:
    const JSONValue* member(std::string_view name) const;

    JSONValue params_;  // always an object
};

}  // namespace vek
