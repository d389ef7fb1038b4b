#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek {

// One JSON value: bool, number (always a double), string, array, object or null.
//
// Immutable once built. Strings, arrays and objects sit behind shared pointers to const storage, so a
// copy costs one reference-count increment and values may be shared between threads without locks.
// Objects are kept sorted by key (byte order), which is the order the wire encoder writes.
class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, std::less<>>;

    // The six cases, in this order.
    enum class Kind { boolean, number, string, array, object, null };

    JSONValue() noexcept = default;  // null
    JSONValue(std::nullptr_t) noexcept {}
    JSONValue(bool value) noexcept : storage_(std::in_place_index<0>, value) {}
    JSONValue(double value) noexcept : storage_(std::in_place_index<1>, value) {}
    // Every integer becomes a double, as every number read from the wire does. Characters are not
    // numbers here: JSONValue('a') would silently be 97, so it does not compile.
    template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
             !std::same_as<T, signed char> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
             !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) JSONValue(T value)
    noexcept : storage_(std::in_place_index<1>, static_cast<double>(value)) {}
    JSONValue(float value) noexcept : storage_(std::in_place_index<1>, static_cast<double>(value)) {}
    JSONValue(const char* text);
    JSONValue(std::string_view text);
    JSONValue(std::string text);
    JSONValue(Array elements);
    JSONValue(Object members);

    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }
    bool isBool() const noexcept { return kind() == Kind::boolean; }
    bool isNumber() const noexcept { return kind() == Kind::number; }
    bool isString() const noexcept { return kind() == Kind::string; }
    bool isArray() const noexcept { return kind() == Kind::array; }
    bool isObject() const noexcept { return kind() == Kind::object; }

    // Each accessor answers none (or nullptr) when the value is of another case. The pointers stay
    // valid as long as any copy of this value lives.
    std::optional<bool> boolean() const noexcept;
    std::optional<double> number() const noexcept;
    const std::string* string() const noexcept;
    const Array* array() const noexcept;
    const Object* object() const noexcept;

    // The member's value; null when the member is missing or this is not an object. Callers that must
    // tell an absent member from a null one use object().
    const JSONValue& operator[](std::string_view key) const noexcept;

    // Same case and equal payloads; numbers compare as IEEE doubles (NaN equals nothing), objects as maps.
    friend bool operator==(const JSONValue& left, const JSONValue& right) noexcept;

private:
    // Alternative index i is Kind i.
    std::variant<bool, double, std::shared_ptr<const std::string>, std::shared_ptr<const Array>,
                 std::shared_ptr<const Object>, std::nullptr_t>
        storage_{std::in_place_index<5>, nullptr};
};

// A line that is not JSON. Kept apart from NativeFailure on purpose: the request coordinator turns it
// into an "INVALID_REQUEST" reply carrying this description, and the hello and readiness readers pass
// it on unchanged.
class JSONDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that has no JSON text, e.g. a non-finite number inside a result.
class JSONEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Arrays and objects nested deeper than this are refused by the decoder: every walk over a value
// (equality, encoding, destruction) is recursive, and a request line of a megabyte of '[' must not
// exhaust the stack.
inline constexpr std::size_t maxJSONNestingDepth = 512;

// Decodes one JSON text (RFC 8259; surrounding white space allowed, nothing else after the value).
// Throws JSONDecodeError with a readable description.
JSONValue decodeJSON(std::string_view text);

// The wire form: keys sorted at every level, slashes unescaped, no white space. Throws JSONEncodeError.
std::string encodeWire(const JSONValue& value);
// The wire form followed by one line feed: a reply line ready to write.
std::string encodeWireLine(const JSONValue& value);
// The default form (startup error line, hello, readiness record, diagnostics on standard error):
// like the wire form but with slashes escaped as "\/". No line feed. Throws JSONEncodeError.
std::string encodeDefault(const JSONValue& value);

}  // namespace vek
