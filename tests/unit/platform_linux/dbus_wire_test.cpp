// The direct connections' D-Bus codec, checked against GDBus's own marshaller: what we write GDBus must
// read as the same call, and what GDBus writes (in either byte order) we must read as the same values.
#include "platform/linux/dbus_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace vek {
namespace {

// Numbers in the text are int32 unless marked, so a body that needs another type says so, as in
// (uint32 7,). Text that does not parse gives null, with no error text, because the error argument
// is null.
GVariantPtr parsed(const char* text) {
    return GVariantPtr(g_variant_ref_sink(g_variant_parse(nullptr, text, nullptr, nullptr, nullptr)));
}

// The byte order is set on the message itself, so the caller's message keeps it after the call.
// The blob belongs to the caller of GLib and is freed once its bytes are copied.
std::string blobOf(GDBusMessage* message, GDBusMessageByteOrder order) {
    g_dbus_message_set_byte_order(message, order);
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    // The size is passed because a D-Bus message holds zero bytes, and a copy that stopped at the
    // first one would lose the rest.
    std::string bytes(reinterpret_cast<const char*>(blob), size);
    g_free(blob);
    return bytes;
}

TEST(DBusWire, MethodCallsReadBackByGDBus) {
    // The null entry is a call without a body. The mixed tuple forces padding: the boolean fills
    // bytes 0 to 3, the byte value is at 4, and int64 must start at 8, so 5 to 7 are filler. The
    // last text has 9 characters but 13 bytes in UTF-8, and D-Bus string lengths count bytes.
    const char* arguments[] = {nullptr,
                               "(uint32 0,)",
                               "(0, -1)",
                               "('org.a11y.atspi.Accessible', 'AccessibleId')",
                               "('org.a11y.atspi.Value', 'CurrentValue', <0.5>)",
                               "(true, byte 7, int64 -5, uint64 9, objectpath '/a/b')",
                               "('ünïcode ✓',)"};
    for (const char* text : arguments) {
        GVariantPtr body = text ? parsed(text) : nullptr;
        std::string out = "xyz";  // a call is appended after whatever the stream already holds
        ASSERT_TRUE(dbuswire::appendMethodCall(out, 42, "/org/a11y/atspi/accessible/1", "org.a11y.atspi.Text",
                                               "GetText", body.get()))
            << (text ? text : "none");
        // The call began at offset 3 of the stream. Padding must be counted from the start of the
        // call, not of the stream, or the fields cut out here would sit at the wrong offsets for
        // GDBus.
        std::string bytes = out.substr(3);
        // Only a pointer goes in, so messageSize cannot check how much there is: the caller must
        // already hold the fixed header.
        auto size = dbuswire::messageSize(reinterpret_cast<const std::uint8_t*>(bytes.data()));
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, bytes.size());
        GObjectPtr<GDBusMessage> message(g_dbus_message_new_from_blob(
            reinterpret_cast<guchar*>(bytes.data()), bytes.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
        ASSERT_TRUE(message) << (text ? text : "none");
        EXPECT_EQ(g_dbus_message_get_message_type(message.get()), G_DBUS_MESSAGE_TYPE_METHOD_CALL);
        EXPECT_EQ(g_dbus_message_get_serial(message.get()), 42u);
        EXPECT_STREQ(g_dbus_message_get_path(message.get()), "/org/a11y/atspi/accessible/1");
        EXPECT_STREQ(g_dbus_message_get_interface(message.get()), "org.a11y.atspi.Text");
        EXPECT_STREQ(g_dbus_message_get_member(message.get()), "GetText");
        GVariant* read = g_dbus_message_get_body(message.get());
        if (body) {
            ASSERT_NE(read, nullptr);
            EXPECT_TRUE(g_variant_equal(read, body.get())) << g_variant_print(read, TRUE);
        } else {
            // GDBus reports a message without arguments as a null body, not as an empty tuple.
            EXPECT_EQ(read, nullptr);
        }
    }
    // A container argument is left to GDBus; the stream stays as it was.
    GVariantPtr nested = parsed("(['a', 'b'],)");
    std::string out = "xyz";
    EXPECT_FALSE(dbuswire::appendMethodCall(out, 1, "/", "i.f", "M", nested.get()));
    EXPECT_EQ(out, "xyz");
}

TEST(DBusWire, RepliesReadInBothByteOrders) {
    // An empty array has no element to take its type from, hence the @as. Values in angle brackets
    // are variants, which carry their own signature in the body, so the reader meets types there
    // that the message's signature does not show.
    const char* bodies[] = {
        "(uint32 7,)",
        "([uint32 1, 2],)",
        "(@as [],)",
        "(['org.a11y.atspi.Accessible', 'org.a11y.atspi.Component'],)",
        "(<'label'>,)",
        "(<(':1.5', objectpath '/org/a11y/atspi/accessible/3')>,)",
        "({'placeholder-text': 'Search', 'id': 'x'},)",
        "([(':1.5', objectpath '/a'), (':1.5', objectpath '/b')],)",
        "((10, 20, 300, 40),)",
        "([('click', 'Clicks', '<Control>v')],)",
        "(<3.25>,)",
        "(<int16 -3>, <uint16 3>, <true>)",
        "([((':1.5', objectpath '/a'), (':1.5', objectpath '/r'), (':1.5', objectpath "
        "'/p'), 0, 2, ['org.a11y.atspi.Action'], 'Name', uint32 43, '', [uint32 1, 0])],)"};
    for (GDBusMessageByteOrder order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        for (const char* text : bodies) {
            GVariantPtr body = parsed(text);
            ASSERT_TRUE(body) << text;
            GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(nullptr, "/", "i.f", "M"));
            // The serial must be set before the reply is made, because GDBus copies it into the
            // reply's reply-serial field at that moment. The reply's own serial is 100, so a
            // reader that mixed up the two would not return 9.
            g_dbus_message_set_serial(call.get(), 9);
            GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call.get()));
            g_dbus_message_set_body(reply.get(), body.get());
            g_dbus_message_set_serial(reply.get(), 100);
            std::string bytes = blobOf(reply.get(), order);
            std::optional<dbuswire::Message> message = dbuswire::parse(bytes);
            ASSERT_TRUE(message) << text;
            EXPECT_EQ(message->type, dbuswire::Message::Type::methodReturn);
            EXPECT_EQ(message->replySerial, 9u);
            GVariantPtr value = dbuswire::bodyValue(*message);
            ASSERT_TRUE(value) << text;
            EXPECT_TRUE(g_variant_equal(value.get(), body.get()))
                << text << " read as " << g_variant_print(value.get(), TRUE);
        }
        GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(nullptr, "/", "i.f", "M"));
        g_dbus_message_set_serial(call.get(), 11);
        // An error is a message type of its own, with its name in a header field. The text "gone"
        // is merely its body.
        GObjectPtr<GDBusMessage> error(g_dbus_message_new_method_error_literal(
            call.get(), "org.freedesktop.DBus.Error.UnknownObject", "gone"));
        std::optional<dbuswire::Message> message = dbuswire::parse(blobOf(error.get(), order));
        ASSERT_TRUE(message);
        EXPECT_EQ(message->type, dbuswire::Message::Type::error);
        EXPECT_EQ(message->replySerial, 11u);
        EXPECT_EQ(message->errorName, "org.freedesktop.DBus.Error.UnknownObject");
    }
}

// Two layers refuse bad input. The first part damages the framing, which parse must notice; the
// rest starts from a well-formed message and damages only the body, which is bodyValue's to judge.
TEST(DBusWire, MalformedInputIsRefused) {
    GVariantPtr body = parsed("(['a', 'bc'],)");
    GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(nullptr, "/", "i.f", "M"));
    g_dbus_message_set_serial(call.get(), 3);
    GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call.get()));
    g_dbus_message_set_body(reply.get(), body.get());
    g_dbus_message_set_serial(reply.get(), 4);
    const std::string good = blobOf(reply.get(), G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN);

    // Cut short, or with a length that claims more than there is: no message.
    EXPECT_FALSE(dbuswire::parse(good.substr(0, good.size() - 1)));
    // One byte less than the 16-byte fixed header, so even the length fields are incomplete.
    EXPECT_FALSE(dbuswire::parse(good.substr(0, 15)));
    std::string wrongOrder = good;
    // The first byte of a message names its byte order, 'l' or 'B'; without a valid one no number
    // after it can be read.
    wrongOrder[0] = 'x';
    EXPECT_FALSE(dbuswire::parse(wrongOrder));

    // A string length inside the body that runs past the end: the body is refused, not read out of bounds.
    std::optional<dbuswire::Message> message = dbuswire::parse(good);
    ASSERT_TRUE(message);
    std::string corrupt(message->body);
    // The body is 19 bytes: the array's length at 0 to 3, then the first string's length at 4 to
    // 7. Byte 4 is the low byte in little-endian order, so the length goes from 1 to 127, far past
    // the end.
    corrupt[4] = static_cast<char>(0x7F);  // the first string's length
    dbuswire::Message broken = *message;
    broken.body = corrupt;
    EXPECT_FALSE(dbuswire::bodyValue(broken));

    // Text that is not UTF-8 arrives repaired, never raw.
    const std::string notUTF8(
        "\x03\0\0\0a\xff"
        "b\0",
        8);
    dbuswire::Message invalid;
    // The byte order keeps its default, which has to be little-endian for 03 00 00 00 to mean 3.
    // The body is then 8 bytes: the length, a, 0xFF, b and the closing zero.
    invalid.signature = "s";
    invalid.body = notUTF8;
    GVariantPtr repaired = dbuswire::bodyValue(invalid);
    ASSERT_TRUE(repaired);
    const gchar* text = nullptr;
    // The & borrows the string from the variant: it must not be freed and is good only while
    // repaired lives.
    g_variant_get(repaired.get(), "(&s)", &text);
    // The single bad byte becomes the three bytes of U+FFFD, so the text grows from 3 bytes to 5.
    EXPECT_STREQ(text,
                 "a\xEF\xBF\xBD"
                 "b");

    dbuswire::Reader reader(invalid.body, true);
    EXPECT_EQ(reader.string(),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_TRUE(reader.ok());
    // The string used up all 8 bytes. A read past the end yields 0, which is also a legal value,
    // so only ok() tells the two apart.
    EXPECT_EQ(reader.u32(), 0u);
    EXPECT_FALSE(reader.ok());
}

}  // namespace
}  // namespace vek
