// The decoder against an independent one (the JSON library the tests already use): on texts made by
// mutating valid documents byte by byte, both must accept the same texts and agree on every value.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "protocol/json_value.h"

namespace vek {
namespace {

// nlohmann's value in our terms; every number is a double, a repeated member keeps the last value.
JSONValue fromLibrary(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return JSONValue();
        case nlohmann::json::value_t::boolean:
            return JSONValue(value.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return JSONValue(static_cast<double>(value.get<std::int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return JSONValue(static_cast<double>(value.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_float:
            return JSONValue(value.get<double>());
        case nlohmann::json::value_t::string:
            return JSONValue(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            JSONValue::Array elements;
            for (const auto& element : value) {
                elements.push_back(fromLibrary(element));
            }
            return JSONValue(std::move(elements));
        }
        case nlohmann::json::value_t::object: {
            JSONValue::Object members;
            for (const auto& [key, member] : value.items()) {
                members.insert_or_assign(key, fromLibrary(member));
            }
            return JSONValue(std::move(members));
        }
        default:
            ADD_FAILURE() << "unexpected library value";
            return JSONValue();
    }
}

void expectAgreement(const std::string& text) {
    std::optional<JSONValue> ours;
    std::string ourError;
    try {
        ours = decodeJSON(text);
    } catch (const JSONDecodeError& error) {
        ourError = error.what();
    }
    // A zero byte is never valid JSON (outside strings nothing allows it, inside it must be escaped); the
    // library takes it for the end of the text, and would accept "1" followed by a zero and anything.
    if (text.find('\0') != std::string::npos) {
        EXPECT_FALSE(ours) << ::testing::PrintToString(text);
        return;
    }
    std::optional<JSONValue> theirs;
    try {
        theirs = fromLibrary(nlohmann::json::parse(text));
    } catch (const nlohmann::json::exception&) {
    }
    ASSERT_EQ(ours.has_value(), theirs.has_value())
        << "text: " << ::testing::PrintToString(text) << " our error: " << ourError;
    if (ours) {
        EXPECT_TRUE(*ours == *theirs)
            << ::testing::PrintToString(text) << " -> " << encodeWire(*ours) << " vs " << encodeWire(*theirs);
    } else {
        EXPECT_NE(ourError.find(" at byte "), std::string::npos) << ourError;
    }
}

TEST(JSONDecoder, AgreesWithAnIndependentDecoderOnMutatedTexts) {
    const std::vector<std::string> seeds = {
        R"({"id":"1","method":"paste","params":{"text":"a\nb\"c\\d\/e\u00e9\ud83d\ude00","maxClipboardBytes":1048576}})",
        R"([0,-0,1.5,-2.25e-3,1E+2,12345678901234567890,4.9e-324,1.7976931348623157e308,1e-400])",
        R"({"a":[true,false,null,{},[],""],"a":{"b":[[[]]]}, "c" : "\u0000\u001f\uFFFF" })",
        "\"Gr\xC3\xBC\xC3\x9F"
        "e \xE2\x82\xAC \xF0\x9F\x98\x80 \xED\x9F\xBF \xEE\x80\x80\"",
        " \t\r\n[ 1 , \"x\" ]\n",
        R"({"type":"cancel","id":"7"})",
    };
    // Bytes that make for interesting mistakes: structure, escapes, number parts, and UTF-8 lead and
    // continuation bytes at the edges of the well-formed ranges.
    const std::string alphabet = std::string("{}[],:\"\\/ \t\n0123456789-+.eEuUabfnrtxd") + "\x01\x7F" +
                                 "\x80\xBF\xC0\xC1\xC2\xDF\xE0\xED\xEF\xF0\xF4\xF5\xFF" +
                                 std::string(1, '\0');
    std::mt19937 random(20261216);
    for (const std::string& seed : seeds) {
        expectAgreement(seed);
        for (int round = 0; round < 3000; ++round) {
            std::string text = seed;
            const int edits = 1 + static_cast<int>(random() % 3);
            for (int edit = 0; edit < edits; ++edit) {
                const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
                const char byte = alphabet[random() % alphabet.size()];
                switch (random() % 3) {
                    case 0:
                        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte);
                        break;
                    case 1:
                        if (at < text.size()) {
                            text.erase(at, 1);
                        }
                        break;
                    default:
                        if (at < text.size()) {
                            text[at] = byte;
                        }
                        break;
                }
            }
            expectAgreement(text);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST(JSONDecoder, NumbersAtTheEdgesOfADouble) {
    const std::string texts[] = {"1e308",  "1.8e308", "1e309",    "-1e309",   "0.00001e313",    "0.00001e312",
                                 "1e-324", "-1e-400", "2.5e-324", "123e-330", "0e999999999999", "-0.0e-5"};
    for (const std::string& text : texts) {
        expectAgreement(text);
    }
}

TEST(JSONDecoder, LongStringsWithEscapesComeOutWhole) {
    std::string expected;
    std::string text = "\"";
    for (int i = 0; i < 100000; ++i) {
        expected += "line \xC3\xA9\t";
        text += "line \xC3\xA9\\t";
        if (i % 7 == 0) {
            expected += "\xF0\x9F\x98\x80";
            text += "\\ud83d\\ude00";
        }
    }
    text += "\"";
    EXPECT_EQ(*decodeJSON(text).string(), expected);
}

}  // namespace
}  // namespace vek
