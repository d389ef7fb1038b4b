// The JSON decoder: RFC 8259, strict, straight into JSONValue.
//
// Written here rather than taken from the JSON library because of strings: a paste request carries its
// text as one string of up to megabytes, and the library's lexer handles every byte of it on its own (about
// 10 ms per megabyte, paid in the stdio client, which looks for cancel lines, and again in the helper).
// Here a run of plain bytes is found with a table and appended in one piece.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "protocol/json_value.h"

namespace vek {

namespace {

// Bytes a string may hold as they are: printable ASCII other than the quote and the backslash. Control
// characters must be escaped, and bytes from 0x80 on start a UTF-8 sequence that is checked.
constexpr std::array<bool, 256> plainStringBytes() {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) {
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    }
    return plain;
}
constexpr std::array<bool, 256> kPlain = plainStringBytes();

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the well-formed UTF-8 sequence at `at` (Unicode's table of well-formed byte sequences: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8Sequence(const char* at, const char* end) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at[i]); };
    auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return at + i < end && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) {
        return within(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return within(1, low, high) && within(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(1, low, high) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

class Decoder {
public:
    explicit Decoder(std::string_view text)
        : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

    // Iterative, with an explicit stack of open containers: nesting is bounded, but a thread's stack under
    // a sanitizer is not the place to find out by how much.
    JSONValue document() {
        struct Open {
            bool isObject = false;
            JSONValue::Array elements;
            JSONValue::Object members;
            std::string key;
        };
        std::vector<Open> open;
        for (;;) {
            // At the start of a value.
            skipSpace();
            JSONValue value;
            const char c = peek("a value");
            if (c == '[' || c == '{') {
                if (open.size() >= maxJSONNestingDepth) {
                    throw JSONDecodeError("JSON nesting is deeper than " +
                                          std::to_string(maxJSONNestingDepth) + " levels");
                }
                ++at_;
                open.emplace_back().isObject = c == '{';
                skipSpace();
                if (peek(c == '{' ? "a member or '}'" : "a value or ']'") != (c == '{' ? '}' : ']')) {
                    if (c == '{') {
                        key(open.back().key);
                    }
                    continue;
                }
                ++at_;
                value = c == '{' ? JSONValue(JSONValue::Object{}) : JSONValue(JSONValue::Array{});
                open.pop_back();
            } else {
                value = scalar();
            }
            // A value is complete: hand it to its container, and close every container that ends here.
            for (;;) {
                if (open.empty()) {
                    skipSpace();
                    if (at_ != end_) {
                        fail("Unexpected text after the JSON value");
                    }
                    return value;
                }
                Open& container = open.back();
                if (container.isObject) {
                    // A repeated member name keeps the last value, as the common decoders do.
                    container.members.insert_or_assign(std::move(container.key), std::move(value));
                } else {
                    container.elements.push_back(std::move(value));
                }
                skipSpace();
                const char close = container.isObject ? '}' : ']';
                const char next = peek(container.isObject ? "',' or '}'" : "',' or ']'");
                if (next == ',') {
                    ++at_;
                    if (container.isObject) {
                        skipSpace();
                        key(container.key);
                    }
                    break;
                }
                if (next != close) {
                    fail(std::string("Expected ") + (container.isObject ? "',' or '}'" : "',' or ']'"));
                }
                ++at_;
                value = container.isObject ? JSONValue(std::move(container.members))
                                           : JSONValue(std::move(container.elements));
                open.pop_back();
            }
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        throw JSONDecodeError(what + " at byte " + std::to_string(at_ - begin_));
    }

    char peek(const char* expected) const {
        if (at_ == end_) {
            fail(std::string("Unexpected end of the JSON text where ") + expected + " should follow");
        }
        return *at_;
    }

    void skipSpace() {
        while (at_ != end_ && isSpace(*at_)) {
            ++at_;
        }
    }

    void expect(char c, const char* what) {
        if (peek(what) != c) {
            fail(std::string("Expected ") + what);
        }
        ++at_;
    }

    // A member's name and its colon; white space before the name is already skipped.
    void key(std::string& out) {
        if (peek("a member name") != '"') {
            fail("Expected a member name in double quotes");
        }
        out = string();
        skipSpace();
        expect(':', "':'");
    }

    JSONValue scalar() {
        switch (*at_) {
            case '"':
                return JSONValue(string());
            case 't':
                literal("true");
                return JSONValue(true);
            case 'f':
                literal("false");
                return JSONValue(false);
            case 'n':
                literal("null");
                return JSONValue();
            default:
                if (*at_ == '-' || isDigit(*at_)) {
                    return JSONValue(number());
                }
                fail("Unexpected character");
        }
    }

    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() ||
            std::string_view(at_, word.size()) != word) {
            fail("Invalid literal");
        }
        at_ += word.size();
    }

    double number() {
        const char* start = at_;
        if (*at_ == '-') {
            ++at_;
        }
        const char* integer = at_;
        if (peek("a digit") == '0') {
            ++at_;
        } else if (isDigit(*at_)) {
            while (at_ != end_ && isDigit(*at_)) {
                ++at_;
            }
        } else {
            fail("Expected a digit");
        }
        const char* integerEnd = at_;
        if (at_ != end_ && *at_ == '.') {
            ++at_;
            if (!isDigit(peek("a digit"))) {
                fail("Expected a digit after the decimal point");
            }
            while (at_ != end_ && isDigit(*at_)) {
                ++at_;
            }
        }
        const char* mantissaEnd = at_;
        std::int64_t exponent = 0;
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            bool negative = false;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) {
                negative = *at_ == '-';
                ++at_;
            }
            if (!isDigit(peek("a digit"))) {
                fail("Expected a digit in the exponent");
            }
            while (at_ != end_ && isDigit(*at_)) {
                exponent = std::min<std::int64_t>(exponent * 10 + (*at_ - '0'), 1'000'000'000);
                ++at_;
            }
            exponent = negative ? -exponent : exponent;
        }
        double value = 0;
        const auto [end, error] = std::from_chars(start, at_, value);
        if (error == std::errc::result_out_of_range) {
            // Too large for a double is an error; too small rounds to zero, as strtod does. Only numbers far
            // beyond either end get here, so the decimal magnitude of the first significant digit tells
            // which.
            if (magnitude(integer, integerEnd, mantissaEnd, exponent) > 0) {
                at_ = start;
                fail("Number out of the range of a double");
            }
            return *start == '-' ? -0.0 : 0.0;
        }
        if (error != std::errc() || end != at_) {
            at_ = start;
            fail("Invalid number");
        }
        return value;
    }

    // The power of ten of the first non-zero digit of a number's mantissa.
    static std::int64_t magnitude(const char* integer, const char* integerEnd, const char* mantissaEnd,
                                  std::int64_t exponent) {
        for (const char* digit = integer; digit != integerEnd; ++digit) {
            if (*digit != '0') {
                return exponent + (integerEnd - digit - 1);
            }
        }
        for (const char* digit = integerEnd + 1; digit < mantissaEnd; ++digit) {
            if (*digit != '0') {
                return exponent - (digit - integerEnd);
            }
        }
        return exponent;
    }

    std::uint32_t hexQuad() {
        if (end_ - at_ < 4) {
            fail("Expected four hexadecimal digits");
        }
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_;
            std::uint32_t digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                fail("Expected four hexadecimal digits");
            }
            unit = unit * 16 + digit;
            ++at_;
        }
        return unit;
    }

    void escape(std::string& out) {
        ++at_;  // the backslash
        const char c = peek("an escaped character");
        ++at_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(c);
                return;
            case 'b':
                out.push_back('\b');
                return;
            case 'f':
                out.push_back('\f');
                return;
            case 'n':
                out.push_back('\n');
                return;
            case 'r':
                out.push_back('\r');
                return;
            case 't':
                out.push_back('\t');
                return;
            case 'u':
                break;
            default:
                --at_;
                fail("Invalid escape");
        }
        std::uint32_t unit = hexQuad();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail("A low surrogate escape without its high surrogate");
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
                fail("A high surrogate escape without its low surrogate");
            }
            at_ += 2;
            const std::uint32_t low = hexQuad();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("A high surrogate escape without its low surrogate");
            }
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8::append(out, unit);
    }

    std::string string() {
        ++at_;  // the opening quote
        std::string out;
        for (;;) {
            const char* run = at_;
            while (at_ != end_ && kPlain[static_cast<unsigned char>(*at_)]) {
                ++at_;
            }
            out.append(run, at_);
            const auto c = static_cast<unsigned char>(peek("the end of the string"));
            if (c == '"') {
                ++at_;
                return out;
            }
            if (c == '\\') {
                escape(out);
            } else if (c < 0x20) {
                fail("Control character in a string");
            } else {
                const std::size_t length = utf8Sequence(at_, end_);
                if (length == 0) {
                    fail("Ill-formed UTF-8 in a string");
                }
                out.append(at_, length);
                at_ += length;
            }
        }
    }

    const char* begin_;
    const char* at_;
    const char* end_;
};

}  // namespace

JSONValue decodeJSON(std::string_view text) {
    return Decoder(text).document();
}

}  // namespace vek
