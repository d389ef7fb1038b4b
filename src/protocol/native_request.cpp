/*
 * Turns one line of request text into a checked envelope, or recognises it as a cancel line.
 * Request parsing takes both the decoded value and the raw text, because the member checks run on
 * the value while the comma count needs the bytes. Anything that is not a cancel line yields an
 * empty result, whereas a bad request throws.
 */
#include "protocol/native_request.h"

#include "protocol/json_scan.h"
#include "protocol/native_failure.h"

namespace vek {

NativeRequest NativeRequest::parse(std::string_view line) {
    return parse(line, decodeJSON(line));
}

NativeRequest NativeRequest::parse(std::string_view line, const JSONValue& decoded) {
    const JSONValue::Object* members = decoded.object();
    // Size three plus the three names rules out extra members.
    // {"id":"1","id":"2","method":"m","params":{}} can still decode to three members, but its
    // three outer commas fail the count.
    if (members == nullptr || members->size() != 3 || !members->contains("id") ||
        !members->contains("method") || !members->contains("params") || envelopeSeparatorCount(line) != 2) {
        throw NativeFailure::invalidEnvelope();
    }
    const std::string* id = decoded["id"].string();
    const std::string* method = decoded["method"].string();
    if (id == nullptr || method == nullptr) {
        throw NativeFailure::invalidEnvelope();
    }
    return {*id, *method, decoded["params"]};
}

std::size_t NativeRequest::envelopeSeparatorCount(std::string_view line) {
    std::size_t count = 0;
    std::ptrdiff_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char byte : line) {
        if (inString) {
            // An escaped byte is skipped whatever it is, so in "a\",b" the inner quote does not
            // end the string and the comma stays uncounted.
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        switch (byte) {
            case '"':
                inString = true;
                break;
            case '{':
            case '[':
                ++depth;
                break;
            case '}':
            case ']':
                --depth;
                break;
            case ',':
                if (depth == 1) {
                    ++count;
                }
                break;
            default:
                break;
        }
    }
    return count;
}

std::optional<std::string> cancelLineID(const JSONValue& decoded) {
    const JSONValue::Object* members = decoded.object();
    // Two members, with both names then read as strings, leave no room for another member.
    if (members == nullptr || members->size() != 2) {
        return std::nullopt;
    }
    const std::string* type = decoded["type"].string();
    const std::string* id = decoded["id"].string();
    if (type == nullptr || *type != "cancel" || id == nullptr) {
        return std::nullopt;
    }
    return *id;
}

std::optional<std::string> cancelLineID(std::string_view line) {
    // Most lines are requests, some of a megabyte: those need no decoding to be told apart.
    if (certainlyNotTopLevelString(line, "type", "cancel")) {
        return std::nullopt;
    }
    try {
        return cancelLineID(decodeJSON(line));
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
}

}  // namespace vek
