/*
 * Checks that a line is one well-formed JSON object and picks out the string value of one named
 * top-level member, without building a tree. A scan object holds the text and a cursor that only
 * moves forward; the top-level loop reads keys and hands other values to a recursive descent that
 * validates and discards them. Each step starts where the previous one stopped, so the first
 * refusal ends the scan. The free functions at the end turn its outcome into an answer their
 * caller can act on, clearing what an unfinished scan had found.
 */
#include "protocol/json_scan.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "protocol/json_value.h"

namespace vek {
namespace {

// Walks one JSON text without building it. Every function answers false at the first byte that is not
// well-formed JSON (or that this scan leaves to the decoder); `at` then means nothing.
class Scan {
public:
    explicit Scan(std::string_view text) : text_(text) {}

    // Runs once per object, from the start of the text. Each early return leaves `certain` false,
    // though `text` may already be set if the failure comes after the named member.
    TopLevelMember topLevel(std::string_view name) {
        TopLevelMember result;
        skipSpace();
        if (!take('{')) {
            return result;
        }
        skipSpace();
        bool found = false;
        if (!take('}')) {
            for (;;) {
                std::string_view key;
                bool escaped = false;
                if (!string(&key, &escaped) || escaped) {
                    return result;
                }
                skipSpace();
                if (!take(':')) {
                    return result;
                }
                skipSpace();
                if (key == name) {
                    if (found) {
                        return result;  // which one a decoder keeps is its own business
                    }
                    // Set for a value of any type, so a repeat is caught even when the first one
                    // was a number or an object.
                    found = true;
                    if (peek() == '"') {
                        std::string_view value;
                        bool valueEscaped = false;
                        if (!string(&value, &valueEscaped) || valueEscaped) {
                            return result;
                        }
                        result.text = value;
                    } else if (!value(1)) {
                        return result;
                    }
                } else if (!value(1)) {
                    return result;
                }
                skipSpace();
                if (take('}')) {
                    break;
                }
                if (!take(',')) {
                    return result;
                }
                // The loop now demands a key, so the '}' in {"a":1,} is refused as a trailing
                // comma.
                skipSpace();
            }
        }
        skipSpace();
        // Anything but whitespace after the closing brace, such as a second object, leaves the
        // cursor short of the end and the result uncertain.
        result.certain = at_ == text_.size();
        return result;
    }

private:
    // Yields '\0' at the end of the text, which no caller accepts as the start of a token.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool take(char expected) {
        if (peek() != expected || at_ >= text_.size()) {
            return false;
        }
        ++at_;
        return true;
    }
    void skipSpace() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    // The outer object is depth 0 and its members are depth 1. Scalars are checked against the
    // limit too, so a container at the last permitted depth passes only when it is empty.
    bool value(std::size_t depth) {
        if (depth >= maxJSONNestingDepth) {
            return false;
        }
        switch (peek()) {
            case '"':
                return string(nullptr, nullptr);
            case '{':
                return container('}', depth, true);
            case '[':
                return container(']', depth, false);
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                // Any other byte, and the end of the text, lands here; number() refuses whatever
                // does not begin with a minus or a digit.
                return number();
        }
    }

    // Expects the cursor on the opening bracket, which value() has seen but not consumed.
    // Emptiness is tested only before the loop, so after a comma another element must follow.
    bool container(char close, std::size_t depth, bool object) {
        ++at_;
        skipSpace();
        if (take(close)) {
            return true;
        }
        for (;;) {
            if (object) {
                if (!string(nullptr, nullptr)) {
                    return false;
                }
                skipSpace();
                if (!take(':')) {
                    return false;
                }
                skipSpace();
            }
            if (!value(depth + 1)) {
                return false;
            }
            skipSpace();
            if (take(close)) {
                return true;
            }
            if (!take(',')) {
                return false;
            }
            skipSpace();
        }
    }

    bool literal(std::string_view word) {
        // substr() shortens the piece near the end of the text, so a cut-off "tru" simply compares
        // unequal.
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool digits() {
        std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }

    bool number() {
        std::size_t start = at_;
        take('-');
        // After a leading 0 the integer part is over. For 01 this function succeeds on the 0, and
        // the caller then refuses the 1 because it expects a comma or a closing bracket.
        if (take('0')) {
            // no leading zeros
        } else if (peek() < '1' || peek() > '9' || !digits()) {
            return false;
        }
        if (take('.') && !digits()) {
            return false;
        }
        bool exponent = false;
        if (peek() == 'e' || peek() == 'E') {
            exponent = true;
            ++at_;
            if (!take('+')) {
                take('-');
            }
            if (!digits()) {
                return false;
            }
        }
        // A decoder refuses numbers beyond the range of a double; only long or scaled ones can be.
        std::size_t length = at_ - start;
        // Without an exponent, 15 characters stay below 1e15, so conversion is skipped. 1e400 has
        // an exponent, converts to infinity and is refused. The copy gives strtod the terminating
        // null that a view lacks.
        if (exponent || length > 15) {
            std::string token(text_.substr(start, length));
            if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
                return false;
            }
        }
        return true;
    }

    static bool hexDigit(char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    // The code unit of a \uXXXX escape starting at `at` (just after the backslash and 'u').
    bool codeUnit(unsigned* unit) {
        if (at_ + 4 > text_.size()) {
            return false;
        }
        unsigned value = 0;
        for (std::size_t index = 0; index < 4; ++index) {
            char c = text_[at_ + index];
            if (!hexDigit(c)) {
                return false;
            }
            // Letters sort after '9' in ASCII, and setting bit 0x20 lowers their case: 'F' becomes
            // 'f', giving 15. The digits 00e9 add up to 0xE9.
            value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        at_ += 4;
        *unit = value;
        return true;
    }

    // Starts just after the backslash. At the end of the text the cursor steps one past it, which
    // is harmless because the default case then fails the scan.
    bool escape() {
        char c = peek();
        ++at_;
        switch (c) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;
            case 'u': {
                unsigned unit = 0;
                if (!codeUnit(&unit)) {
                    return false;
                }
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return false;  // a low surrogate without its high one
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    return take('\\') && take('u') && codeUnit(&low) && low >= 0xDC00 && low <= 0xDFFF;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // One UTF-8 sequence of more than one byte starting at `at` (RFC 3629: no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    bool multibyte() {
        auto byte = [this](std::size_t offset) {
            // Offsets past the end read as 0, which is no continuation byte, so a sequence cut off
            // by the end is refused without reading outside the text.
            return at_ + offset < text_.size() ? static_cast<unsigned char>(text_[at_ + offset]) : 0u;
        };
        auto continuation = [](unsigned b) { return (b & 0xC0) == 0x80; };
        unsigned lead = byte(0);
        unsigned second = byte(1);
        std::size_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // The second byte alone reveals these cases: ED A0 would begin the surrogate U+D800,
            // and E0 80 would be an overlong form.
            if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F)) {
                return false;
            }
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
                return false;
            }
            length = 4;
        } else {
            return false;
        }
        for (std::size_t offset = 1; offset < length; ++offset) {
            if (!continuation(byte(offset))) {
                return false;
            }
        }
        at_ += length;
        return true;
    }

    // A string at `at`; its raw contents (between the quotes) go to `raw`, and whether it has escapes.
    bool string(std::string_view* raw, bool* escaped) {
        if (!take('"')) {
            return false;
        }
        std::size_t start = at_;
        bool anyEscape = false;
        for (;;) {
            // The common bytes first: printable ASCII other than the quote and the backslash.
            while (at_ < text_.size()) {
                // Plain char may be signed; without the cast, bytes from 0x80 up could compare as
                // negative and be taken for control characters.
                auto c = static_cast<unsigned char>(text_[at_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
                    break;
                }
                ++at_;
            }
            if (at_ >= text_.size()) {
                return false;
            }
            auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                if (raw != nullptr) {
                    *raw = text_.substr(start, at_ - start);
                }
                if (escaped != nullptr) {
                    *escaped = anyEscape;
                }
                ++at_;
                return true;
            }
            if (c == '\\') {
                ++at_;
                anyEscape = true;
                if (!escape()) {
                    return false;
                }
            } else if (c < 0x20 || !multibyte()) {
                return false;
            }
        }
    }

    // Not owned: the text found is a view into the same bytes, so the line must outlive the
    // result.
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

TopLevelMember scanTopLevelString(std::string_view line, std::string_view name) {
    TopLevelMember member = Scan(line).topLevel(name);
    if (!member.certain) {
        member.text.reset();  // what an unfinished scan saw means nothing
    }
    return member;
}

bool certainlyNotTopLevelString(std::string_view line, std::string_view name, std::string_view value) {
    TopLevelMember member = scanTopLevelString(line, name);
    // An absent or non-string member has an empty optional, which differs from every value and so
    // gives true. An uncertain scan gives false, sending the caller to the decoder.
    return member.certain && member.text != value;
}

}  // namespace vek
