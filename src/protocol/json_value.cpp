#include "protocol/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace vek {

JSONValue::JSONValue(const char* text) {
    if (text != nullptr) {
        storage_.emplace<2>(std::make_shared<const std::string>(text));
    }
}
JSONValue::JSONValue(std::string_view text)
    : storage_(std::in_place_index<2>, std::make_shared<const std::string>(text)) {}
JSONValue::JSONValue(std::string text)
    : storage_(std::in_place_index<2>, std::make_shared<const std::string>(std::move(text))) {}
JSONValue::JSONValue(Array elements)
    : storage_(std::in_place_index<3>, std::make_shared<const Array>(std::move(elements))) {}
JSONValue::JSONValue(Object members)
    : storage_(std::in_place_index<4>, std::make_shared<const Object>(std::move(members))) {}

std::optional<bool> JSONValue::boolean() const noexcept {
    if (const bool* value = std::get_if<0>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<double> JSONValue::number() const noexcept {
    if (const double* value = std::get_if<1>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

const std::string* JSONValue::string() const noexcept {
    const auto* value = std::get_if<2>(&storage_);
    return value != nullptr ? value->get() : nullptr;
}

const JSONValue::Array* JSONValue::array() const noexcept {
    const auto* value = std::get_if<3>(&storage_);
    return value != nullptr ? value->get() : nullptr;
}

const JSONValue::Object* JSONValue::object() const noexcept {
    const auto* value = std::get_if<4>(&storage_);
    return value != nullptr ? value->get() : nullptr;
}

const JSONValue& JSONValue::operator[](std::string_view key) const noexcept {
    static const JSONValue null;
    if (const Object* members = object()) {
        if (auto found = members->find(key); found != members->end()) {
            return found->second;
        }
    }
    return null;
}

bool operator==(const JSONValue& left, const JSONValue& right) noexcept {
    if (left.storage_.index() != right.storage_.index()) {
        return false;
    }
    switch (left.storage_.index()) {
        case 0:
            return std::get<0>(left.storage_) == std::get<0>(right.storage_);
        case 1:
            return std::get<1>(left.storage_) == std::get<1>(right.storage_);
        case 2:
            return *std::get<2>(left.storage_) == *std::get<2>(right.storage_);
        // No shortcut on shared storage: an array holding a NaN is not equal to itself.
        case 3:
            return *std::get<3>(left.storage_) == *std::get<3>(right.storage_);
        case 4:
            return *std::get<4>(left.storage_) == *std::get<4>(right.storage_);
        default:
            return true;
    }
}

// ---------------------------------------------------------------------------------------------------
// Encoding

namespace {

constexpr std::uint64_t repeatByte(unsigned char byte) {
    return 0x0101010101010101ULL * byte;
}
constexpr std::uint64_t highBits = repeatByte(0x80);

// Whether any of the eight bytes of `word` needs more than a plain copy: a control character, a quote,
// a backslash, optionally a slash, or a byte outside ASCII (which must be checked as UTF-8).
inline bool wordNeedsAttention(std::uint64_t word, bool escapeSlash) {
    auto hasZeroByte = [](std::uint64_t v) { return (v - repeatByte(0x01)) & ~v & highBits; };
    std::uint64_t special = (word - repeatByte(0x20)) & ~word & highBits;  // a byte below 0x20
    special |= word & highBits;                                            // a byte of 0x80 or more
    special |= hasZeroByte(word ^ repeatByte('"'));
    special |= hasZeroByte(word ^ repeatByte('\\'));
    if (escapeSlash) {
        special |= hasZeroByte(word ^ repeatByte('/'));
    }
    return special != 0;
}

// Length of the well-formed UTF-8 sequence at `p`, or, when it is ill-formed, the negated length of its
// maximal prefix (at least 1) that is replaced by one U+FFFD.
inline int utf8Sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char lead = p[0];
    int length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (p + i >= end) {
            return -i;
        }
        const unsigned char byte = p[i];
        const bool inRange = i == 1 ? (byte >= low && byte <= high) : (byte >= 0x80 && byte <= 0xBF);
        if (!inRange) {
            return -i;
        }
    }
    return length;
}

void appendString(std::string& out, std::string_view text, bool escapeSlash) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    const auto* p = begin;
    const auto* run = begin;  // start of the bytes not yet copied

    out.push_back('"');
    while (p < end) {
        // Skip eight plain bytes at a time; almost all text is plain.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (wordNeedsAttention(word, escapeSlash)) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            break;
        }
        const unsigned char byte = *p;
        if (byte >= 0x80) {
            const int length = utf8Sequence(p, end);
            if (length > 0) {
                p += length;
                continue;
            }
            // Text from the platform is not always valid UTF-8; the reply must be.
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            out.append("\xEF\xBF\xBD");
            p += -length;
            run = p;
            continue;
        }
        // Every short escape is a backslash and one letter.
        char letter = 0;
        switch (byte) {
            case '"':
                letter = '"';
                break;
            case '\\':
                letter = '\\';
                break;
            case '\b':
                letter = 'b';
                break;
            case '\f':
                letter = 'f';
                break;
            case '\n':
                letter = 'n';
                break;
            case '\r':
                letter = 'r';
                break;
            case '\t':
                letter = 't';
                break;
            case '/':
                letter = escapeSlash ? '/' : 0;
                break;
            default:
                break;
        }
        if (letter == 0 && byte >= 0x20) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (letter != 0) {
            const char escape[] = {'\\', letter};
            out.append(escape, sizeof escape);
        } else {
            const char unicode[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
            out.append(unicode, sizeof unicode);
        }
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    out.push_back('"');
}

void appendNumber(std::string& out, double number) {
    if (!std::isfinite(number)) {
        throw JSONEncodeError("Invalid number value (" + std::to_string(number) + ") in JSON write");
    }
    // Shortest text that reads back as the same double; integral values come out without a fraction.
    // Negative zero keeps a fraction: decoders read "-0" as the integer 0 and would drop its sign.
    if (number == 0 && std::signbit(number)) {
        out.append("-0.0");
        return;
    }
    char buffer[32];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    (void)error;  // 32 bytes always suffice for a double
    out.append(buffer, end);
}

// A first guess at the encoded size so that a reply holding a large string is built without regrowing.
std::size_t estimateSize(const JSONValue& value) {
    if (const std::string* text = value.string()) {
        // Room for some escapes, so that text with tabs, quotes or line breaks rarely regrows the line.
        return text->size() + text->size() / 16 + 2;
    }
    if (const JSONValue::Array* elements = value.array()) {
        std::size_t size = 2;
        for (const JSONValue& element : *elements) {
            size += estimateSize(element) + 1;
        }
        return size;
    }
    if (const JSONValue::Object* members = value.object()) {
        std::size_t size = 2;
        for (const auto& [key, member] : *members) {
            size += key.size() + 4 + estimateSize(member);
        }
        return size;
    }
    return 8;
}

void appendValue(std::string& out, const JSONValue& value, bool escapeSlash) {
    if (const std::string* text = value.string()) {
        appendString(out, *text, escapeSlash);
    } else if (const auto number = value.number()) {
        appendNumber(out, *number);
    } else if (const JSONValue::Object* members = value.object()) {
        // The map is ordered by key bytes, so the wire's sorted order comes for free.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : *members) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendString(out, key, escapeSlash);
            out.push_back(':');
            appendValue(out, member, escapeSlash);
        }
        out.push_back('}');
    } else if (const JSONValue::Array* elements = value.array()) {
        out.push_back('[');
        bool first = true;
        for (const JSONValue& element : *elements) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendValue(out, element, escapeSlash);
        }
        out.push_back(']');
    } else if (const auto flag = value.boolean()) {
        out.append(*flag ? "true" : "false");
    } else {
        out.append("null");
    }
}

std::string encode(const JSONValue& value, bool escapeSlash, bool lineFeed) {
    std::string out;
    out.reserve(estimateSize(value) + 1);
    appendValue(out, value, escapeSlash);
    if (lineFeed) {
        out.push_back('\n');
    }
    return out;
}

}  // namespace

std::string encodeWire(const JSONValue& value) {
    return encode(value, false, false);
}
std::string encodeWireLine(const JSONValue& value) {
    return encode(value, false, true);
}
std::string encodeDefault(const JSONValue& value) {
    return encode(value, true, false);
}

}  // namespace vek
