// Decodes arbitrary bytes and checks that both encoders round-trip every decoded value, that encoding is
// a fixed point, and that any byte string, valid UTF-8 or not, encodes to a line that decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/json_value.h"
#include "protocol/native_request.h"

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)vek::NativeRequest::envelopeSeparatorCount(text);

    // Any bytes as a string value: the encoders must produce valid JSON (ill-formed UTF-8 replaced).
    const vek::JSONValue raw{std::string(text)};
    const std::string rawWire = vek::encodeWireLine(raw);
    require(!rawWire.empty() && rawWire.back() == '\n' && rawWire.find('\n') == rawWire.size() - 1);
    const vek::JSONValue rawBack = vek::decodeJSON(rawWire);
    require(rawBack.isString());
    require(vek::decodeJSON(vek::encodeDefault(raw)) == rawBack);

    vek::JSONValue value;
    try {
        value = vek::decodeJSON(text);
    } catch (const vek::JSONDecodeError&) {
        return 0;
    }
    // Decoded text is valid UTF-8 with finite numbers, so both encoders succeed and round-trip exactly.
    const std::string wire = vek::encodeWire(value);
    const std::string standard = vek::encodeDefault(value);
    require(wire.find('\n') == std::string::npos);
    const vek::JSONValue fromWire = vek::decodeJSON(wire);
    require(fromWire == value);
    require(vek::decodeJSON(standard) == value);
    require(vek::encodeWire(fromWire) == wire);
    if (const std::string* decodedText = value.string()) {
        require(*vek::decodeJSON(vek::encodeWire(vek::JSONValue(*decodedText))).string() == *decodedText);
    }
    return 0;
}
