#include "protocol/json_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/json_value.h"
#include "protocol/native_request.h"

namespace vek {
namespace {

// What decoding says of the same line: the member's string value, none when it is missing or no
// string, and nothing at all (a failed decode) when the line is not JSON.
std::optional<std::optional<std::string>> decodedMember(const std::string& line, const std::string& name) {
    try {
        JSONValue value = decodeJSON(line);
        if (!value.isObject()) {
            return std::nullopt;
        }
        const std::string* text = value[name].string();
        return text ? std::optional<std::string>(*text) : std::nullopt;
    } catch (const JSONDecodeError&) {
        return std::nullopt;
    }
}

TEST(JSONScan, TellsTheTypeOnlyOfWellFormedObjectsAndAgreesWithTheDecoder) {
    struct Case {
        std::string line;
        bool certain;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {R"({"type":"cancel","id":"a"})", true, "cancel"},
        {R"( {"id":"a" , "type" : "diagnostic"} )", true, "diagnostic"},
        {R"({"id":"a","method":"click","params":{"type":"cancel","x":[1,2.5,-3e2,{"type":null}]}})",
         true,
         {}},
        {R"({"type":7})", true, {}},
        {R"({"type":{"type":"cancel"}})", true, {}},
        {R"({})", true, {}},
        {R"({"text":"é😀\u00e9\ud83d\ude00\n\"\\\/"})", true, {}},
        {R"({"type":"cancel"})"
         "\r\n",
         true, "cancel"},
        // Escapes in the member's name or value, or the member twice: left to the decoder.
        {R"({"typ\u0065":"cancel","id":"a"})", false, {}},
        {R"({"type":"canc\u0065l","id":"a"})", false, {}},
        {R"({"type":"x","id":"a","type":"cancel"})", false, {}},
        // Not JSON, or not an object: the decoder fails or finds no member; never certain.
        {R"(["type","cancel"])", false, {}},
        {R"("type")", false, {}},
        {R"({"type":"cancel")", false, {}},
        {R"({"type":"cancel"} x)", false, {}},
        {R"({"type":"cancel",})", false, {}},
        {R"({"a":01,"type":"cancel"})", false, {}},
        {R"({"a":1.,"type":"cancel"})", false, {}},
        {R"({"a":1e999,"type":"cancel"})", false, {}},
        {R"({"a":tru,"type":"cancel"})", false, {}},
        {R"({"a":"\x","type":"cancel"})", false, {}},
        {R"({"a":"\ud800","type":"cancel"})", false, {}},
        {R"({"a":"\udc00\ud800","type":"cancel"})", false, {}},
        {"{\"a\":\"\x01\",\"type\":\"cancel\"}", false, {}},
        {"{\"a\":\"\xc3\",\"type\":\"cancel\"}", false, {}},              // cut UTF-8
        {"{\"a\":\"\xc0\xaf\",\"type\":\"cancel\"}", false, {}},          // overlong
        {"{\"a\":\"\xed\xa0\x80\",\"type\":\"cancel\"}", false, {}},      // a surrogate
        {"{\"a\":\"\xf4\x90\x80\x80\",\"type\":\"cancel\"}", false, {}},  // above U+10FFFF
        {std::string(600, '[') + std::string(600, ']'), false, {}},
        {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + ",\"type\":\"cancel\"}", false, {}},
        {"", false, {}},
    };
    for (const Case& entry : cases) {
        TopLevelMember member = scanTopLevelString(entry.line, "type");
        EXPECT_EQ(member.certain, entry.certain) << entry.line;
        EXPECT_EQ(member.text, entry.type) << entry.line;
        if (member.certain) {
            // Certain answers are exactly what decoding finds.
            std::optional<std::optional<std::string>> decoded = decodedMember(entry.line, "type");
            ASSERT_TRUE(decoded) << entry.line;
            EXPECT_EQ(*decoded, entry.type) << entry.line;
        }
    }
}

// The cancel test reads lines through the scan; a line the scan cannot tell is still decoded.
TEST(JSONScan, CancelLinesAreRecognisedWithOrWithoutTheScan) {
    struct Case {
        std::string line;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {R"({"type":"cancel","id":"a"})", "a"},
        {R"({"id":"b","type":"cancel"})", "b"},
        {R"({"typ\u0065":"cancel","id":"c"})", "c"},
        {R"({"type":"canc\u0065l","id":"d"})", "d"},
        {R"({"type":"cancel","id":"a","x":1})", std::nullopt},
        {R"({"type":"cancel","id":5})", std::nullopt},
        {R"({"id":"a","method":"cancel","params":{"type":"cancel"}})", std::nullopt},
        {R"({"type":"cancel","id":"a")", std::nullopt},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(cancelLineID(std::string_view(entry.line)), entry.id) << entry.line;
    }
}

}  // namespace
}  // namespace vek
