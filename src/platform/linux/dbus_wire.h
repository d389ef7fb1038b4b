#pragma once

#include <gio/gio.h>

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/gobject_ptr.h"

namespace vek {

// The D-Bus wire format, for the direct connections to applications (AtspiPeer): method calls written and
// replies read without a GDBusMessage. GDBus builds every header field and every value of a message as a
// GVariant through builders; for the thousands of small calls and replies of one snapshot that cost the
// helper more than the applications spent answering.
namespace dbuswire {

// Appends a method call with `serial` to `out`. The arguments (a tuple, or null) may hold basic values
// and variants of them; false (and `out` unchanged) for anything else.
bool appendMethodCall(std::string& out, std::uint32_t serial, std::string_view path,
                      std::string_view interface, std::string_view member, GVariant* arguments);

// The bytes a message needs in all, once its first 16 bytes are there; nullopt for a header that is not
// D-Bus (or a message above the protocol's 128 MiB).
std::optional<std::size_t> messageSize(const std::uint8_t* header);

struct Message {
    enum class Type : std::uint8_t { invalid = 0, methodCall = 1, methodReturn = 2, error = 3, signal = 4 };
    Type type = Type::invalid;
    std::uint32_t replySerial = 0;
    std::string errorName;
    std::string signature;  // of the body
    std::string_view body;  // into the parsed bytes
    bool littleEndian = true;
};
// Reads one whole message (of messageSize bytes); nullopt when it is malformed.
std::optional<Message> parse(std::string_view bytes);

// The body of a reply that came as a GVariant (over GDBus) in wire form, for readers that decode bodies
// with Reader whichever way the reply came; null when the value cannot be marshalled.
std::optional<std::string> wireBodyOf(GVariant* tuple, bool& littleEndian);

// The body as a GVariant tuple, every string made valid UTF-8 (U+FFFD for what is not); null when the
// body does not match its signature or holds a Unix descriptor.
GVariantPtr bodyValue(const Message& message);

// Reads values of a body in order, for replies decoded without GVariants (the tree cache's thousands of
// items). Every read checks bounds; after a failed read `ok()` is false and every later read returns 0 or
// an empty string.
class Reader {
public:
    Reader(std::string_view data, bool littleEndian) : data_(data), little_(littleEndian) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return position_ >= data_.size(); }
    std::size_t position() const { return position_; }

    void align(std::size_t alignment);
    std::uint8_t byte();
    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    double f64() { return std::bit_cast<double>(u64()); }
    // A string or object path (UTF-8 made valid).
    std::string string();
    // Skips a signature (a variant's type).
    std::string signature();
    // An array's length in bytes, aligned for elements of `alignment`; returns the end position.
    std::size_t arrayEnd(std::size_t elementAlignment);

private:
    bool fail();
    std::string_view data_;
    std::size_t position_ = 0;
    bool little_;
    bool ok_ = true;
};

}  // namespace dbuswire
}  // namespace vek
