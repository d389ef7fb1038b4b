/*
 * Pins down the JSON value type together with its decoder and its two encoders. Decoding tests fix
 * what is accepted, how numbers are stored and how deep nesting may go; value tests cover
 * equality, lookup and sharing between threads. Encoding tests compare exact bytes, then feed the
 * output back through the decoder to show that nothing is lost.
 */
#include "protocol/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vek {
namespace {

using Array = JSONValue::Array;
using Object = JSONValue::Object;

TEST(JSONValue, DecodesEachCaseInClassificationOrder) {
    EXPECT_EQ(decodeJSON("null").kind(), JSONValue::Kind::null);
    EXPECT_EQ(decodeJSON("true").kind(), JSONValue::Kind::boolean);
    EXPECT_EQ(decodeJSON("false").boolean(), false);
    EXPECT_EQ(decodeJSON("1").kind(), JSONValue::Kind::number);
    EXPECT_EQ(decodeJSON("0").kind(), JSONValue::Kind::number);  // never a boolean
    EXPECT_EQ(decodeJSON("\"x\"").kind(), JSONValue::Kind::string);
    EXPECT_EQ(decodeJSON("[]").kind(), JSONValue::Kind::array);
    EXPECT_EQ(decodeJSON(" {} \n").kind(), JSONValue::Kind::object);
    EXPECT_FALSE(decodeJSON("true").number());
    EXPECT_FALSE(decodeJSON("1").boolean());
}

TEST(JSONValue, EveryNumberIsADouble) {
    struct Case {
        const char* text;
        double value;
    };
    // The comparison is exact, so each text must give the nearest double: 18446744073709551615
    // becomes 2 to the power 64. Equality ignores the sign of zero, so the "-0" case does not
    // check it.
    const Case cases[] = {
        {"1", 1.0},
        {"1.0", 1.0},
        {"-0", 0.0},
        {"1e2", 100.0},
        {"0.1", 0.1},
        {"-9223372036854775808", -9223372036854775808.0},
        {"18446744073709551615", 18446744073709551615.0},
        {"123456789012345678901234567890", 1.2345678901234568e29},  // beyond every integer type
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeJSON(c.text).number(), c.value) << c.text;
    }
    EXPECT_EQ(decodeJSON("1"), decodeJSON("1.0"));
}

TEST(JSONValue, DecodesStringsAndObjects) {
    EXPECT_EQ(*decodeJSON(R"("a\/b\u00e9\ud83d\ude00\n")").string(), "a/b\xC3\xA9\xF0\x9F\x98\x80\n");
    const JSONValue object = decodeJSON(R"({"b":[1,{"c":null}],"a":"x","a":"y"})");
    EXPECT_EQ(object["a"], JSONValue("y"));  // a repeated member keeps the last value
    EXPECT_EQ(object["b"], JSONValue(Array{1, JSONValue(Object{{"c", nullptr}})}));
    // Three members are written but "a" comes twice, which leaves two.
    EXPECT_EQ(object.object()->size(), 2u);
}

TEST(JSONValue, RefusesWhatIsNotJSON) {
    // "1e400" is well-formed but too large for a double, and is refused instead of becoming
    // infinity. The last text needs its length given, because the zero byte inside it would
    // otherwise end the string after two characters.
    const std::string texts[] = {
        "",         " ",        "{",           "[1,]",  "{\"a\":1,}",  "NaN",
        "Infinity", "1e400",    "01",          "'a'",   "{\"a\":1} x", "[1] [2]",
        "\"\x01\"", "\"\xFF\"", "\"\\ud800\"", "{a:1}", "/* c */ 1",   std::string("\"a\0b\"", 5),
    };
    for (const std::string& text : texts) {
        EXPECT_THROW(decodeJSON(text), JSONDecodeError) << text;
    }
    try {
        decodeJSON("{\"a\":");
        FAIL();
    } catch (const JSONDecodeError& error) {
        // The caller must get a message, but not one that carries the JSON library's own prefix.
        EXPECT_EQ(std::string(error.what()).find("[json.exception"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()), "");
    }
}

TEST(JSONValue, CapsNestingDepth) {
    // Exactly the permitted depth is accepted, and one level more is refused, so the limit itself
    // is inclusive.
    const std::string deepest = std::string(maxJSONNestingDepth, '[') + std::string(maxJSONNestingDepth, ']');
    EXPECT_TRUE(decodeJSON(deepest).isArray());
    const std::string tooDeep =
        std::string(maxJSONNestingDepth + 1, '[') + std::string(maxJSONNestingDepth + 1, ']');
    EXPECT_THROW(decodeJSON(tooDeep), JSONDecodeError);
    // A megabyte of openers fails cleanly instead of exhausting the stack.
    EXPECT_THROW(decodeJSON(std::string(1 << 20, '[')), JSONDecodeError);
    // An object needs a key before any nested value, so this text is already malformed at its
    // second brace.
    EXPECT_THROW(decodeJSON(std::string(1 << 20, '{')), JSONDecodeError);
}

TEST(JSONValue, EqualityFollowsCasesAndIEEE) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(JSONValue(nan), JSONValue(nan));
    const JSONValue withNaN(Array{nan});
    EXPECT_NE(withNaN, withNaN);  // shared storage does not make it equal to itself
    // Equal as numbers, although the encoder writes them differently to keep the sign.
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_NE(JSONValue(true), JSONValue(1));
    EXPECT_NE(JSONValue(), JSONValue(false));
    EXPECT_NE(JSONValue(""), JSONValue());
    EXPECT_NE(JSONValue(Array{}), JSONValue(Object{}));
    EXPECT_EQ(JSONValue(Object{{"a", 1}, {"b", 2}}), decodeJSON(R"({"b":2,"a":1})"));
    // Equality tells a null member from an absent one, while the subscript operator answers null
    // for both.
    EXPECT_NE(JSONValue(Object{{"a", 1}}), JSONValue(Object{{"a", 1}, {"b", nullptr}}));
    EXPECT_NE(JSONValue(Array{1, 2}), JSONValue(Array{2, 1}));
}

TEST(JSONValue, SubscriptAnswersNullForMissingMembersAndOtherCases) {
    const JSONValue object = decodeJSON(R"({"a":null,"b":1})");
    EXPECT_TRUE(object["a"].isNull());
    EXPECT_TRUE(object["missing"].isNull());
    // Looking up a member in something that is not an object gives null and does not throw, so
    // lookups can be chained without checking each step.
    EXPECT_TRUE(JSONValue(Array{1})["a"].isNull());
    EXPECT_TRUE(JSONValue("a")["a"].isNull());
    EXPECT_EQ(JSONValue(Array{}).object(), nullptr);
    EXPECT_TRUE(object.object()->contains("a"));  // the map tells absent from null
    EXPECT_FALSE(object.object()->contains("missing"));
}

TEST(JSONValue, CopiesShareTheirPayload) {
    const JSONValue original(std::string(1000, 'x'));
    const JSONValue copy = original;
    // These are pointers, not texts: being equal means that both values refer to the same stored
    // string.
    EXPECT_EQ(original.string(), copy.string());

    // Readers on several threads share one value without locks.
    const JSONValue shared = decodeJSON(R"({"a":[1,2,3],"b":"text"})");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // The capture is a copy, so each thread has its own handle on the one payload. Copying and
        // dropping handles at the same time must therefore be free of data races.
        threads.emplace_back([shared] {
            for (int j = 0; j < 1000; ++j) {
                const JSONValue local = shared;
                // A failed ASSERT returns from the lambda only, so it ends this thread's loop and
                // not the test.
                ASSERT_EQ(encodeWire(local), R"({"a":[1,2,3],"b":"text"})");
            }
        });
    }
    for (std::thread& thread : threads) {
        // Every thread has to be joined, since destroying a joinable one terminates the program.
        thread.join();
    }
}

TEST(JSONEncoding, WireFormIsSortedCompactAndByteExact) {
    const JSONValue reply(
        Object{{"id", nullptr}, {"error", JSONValue(Object{{"message", "Y"}, {"code", "X"}})}});
    EXPECT_EQ(encodeWire(reply), R"({"error":{"code":"X","message":"Y"},"id":null})");
    EXPECT_EQ(encodeWireLine(reply), "{\"error\":{\"code\":\"X\",\"message\":\"Y\"},\"id\":null}\n");

    const JSONValue nested = decodeJSON(R"({"z":{"b":[true,false,null],"a":{}},"A":[],"a":"/"})");
    // Keys are ordered by byte value at every level, so "A" comes before "a". The default form
    // differs here only in writing the slash as \/.
    EXPECT_EQ(encodeWire(nested), R"({"A":[],"a":"/","z":{"a":{},"b":[true,false,null]}})");
    EXPECT_EQ(encodeDefault(nested), R"({"A":[],"a":"\/","z":{"a":{},"b":[true,false,null]}})");
}

TEST(JSONEncoding, EscapesOnlyWhatJSONRequires) {
    struct Case {
        std::string text;
        std::string wire;
    };
    // The length 4 keeps the leading zero byte in the text, and 0x7F passes unescaped because JSON
    // does not require it. A cut but so far valid sequence such as E2 82 becomes one replacement
    // character, whereas C0 80 becomes two, since C0 can begin nothing. Literals are split after
    // \xFF because the following "b" would be read as another hex digit.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a/b", R"("a/b")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        // Platform text is not always valid UTF-8; each ill-formed piece becomes one U+FFFD.
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},
        {"\xE2\x82", "\"\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeWire(JSONValue(c.text)), c.wire) << c.text;
    }
}

// A byte-at-a-time escaper for valid text, to check the eight-bytes-at-a-time scan at every alignment.
std::string referenceEscape(const std::string& text, bool escapeSlash) {
    // Knows only the control characters newline, tab and 0x01; others would be copied as they are.
    // A new control character in the pieces of the test below needs a case here too.
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\x01':
                out += "\\u0001";
                break;
            case '/':
                out += escapeSlash ? "\\/" : "/";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

TEST(JSONEncoding, BulkScanAgreesWithAByteAtATimeEscaper) {
    const std::vector<std::string> pieces{"a",  "b",  "\"",   "\\",       "/",
                                          "\n", "\t", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    // The fixed seed gives the same texts in every run, so a failure can be repeated.
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 39 pieces, which covers the empty text, texts shorter than eight
        // bytes and texts of several words with a remainder.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            // Mostly plain bytes, so that whole plain words occur at every offset.
            text += random() % 3 == 0 ? pieces[random() % pieces.size()] : "x";
        }
        ASSERT_EQ(encodeWire(JSONValue(text)), referenceEscape(text, false)) << text;
        ASSERT_EQ(encodeDefault(JSONValue(text)), referenceEscape(text, true)) << text;
        // The default form is used for the way back, so the decoder also has to undo the escaped
        // slashes.
        ASSERT_EQ(*decodeJSON(encodeDefault(JSONValue(text))).string(), text);
    }
}

TEST(JSONEncoding, NumbersAreShortestRoundTripText) {
    struct Case {
        double value;
        const char* text;
    };
    // The shortest digits that read back as the same double are wanted, so 0.1 stays 0.1. Whole
    // numbers have no decimal point except negative zero, and exponents carry a sign and at least
    // two digits.
    const Case cases[] = {
        {1, "1"},
        {-1, "-1"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {30000, "30000"},
        {4294967295, "4294967295"},
        {-0.0, "-0.0"},
        {1e21, "1e+21"},
        {1e-7, "1e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encodeWire(JSONValue(c.value)), c.text);
        const double back = *decodeJSON(c.text).number();
        EXPECT_EQ(back, c.value) << c.text;
        // Needed for negative zero, which compares equal to zero even when its sign has been lost.
        EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    }
}

TEST(JSONEncoding, NonFiniteNumbersCannotBeEncoded) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    for (const double value : values) {
        EXPECT_THROW(encodeWire(JSONValue(value)), JSONEncodeError);
        // One bad number deep inside a value makes the whole encoding fail, in either form.
        EXPECT_THROW(encodeDefault(JSONValue(Object{{"a", JSONValue(Array{1, value})}})), JSONEncodeError);
    }
}

TEST(JSONEncoding, RoundTripsDecodedValues) {
    const char* texts[] = {
        R"({"id":"1","method":"getState","params":{"appHandle":"app-1","maxDepth":20,"maxElements":500}})",
        R"([0.30000000000000004,1e300,-2.5e-300,"\u2028",{"":""}])",
    };
    for (const char* text : texts) {
        const JSONValue value = decodeJSON(text);
        EXPECT_EQ(decodeJSON(encodeWire(value)), value);
        EXPECT_EQ(decodeJSON(encodeDefault(value)), value);
    }
}

}  // namespace
}  // namespace vek
