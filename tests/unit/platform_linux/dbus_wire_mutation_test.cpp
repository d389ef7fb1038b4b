// Replies come from applications we do not control. Every byte of real replies is damaged in turn: the codec
// must never read outside the message (the sanitizer builds catch that), and where GDBus still accepts the
// damaged message, both must read the same values.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/dbus_wire.h"

namespace vek {
namespace {

std::string replyBlob(const char* bodyText, GDBusMessageByteOrder order) {
    GVariantPtr body(g_variant_ref_sink(g_variant_parse(nullptr, bodyText, nullptr, nullptr, nullptr)));
    GObjectPtr<GDBusMessage> call(g_dbus_message_new_method_call(nullptr, "/", "i.f", "M"));
    g_dbus_message_set_serial(call.get(), 9);
    GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(call.get()));
    g_dbus_message_set_body(reply.get(), body.get());
    g_dbus_message_set_serial(reply.get(), 100);
    g_dbus_message_set_byte_order(reply.get(), order);
    gsize size = 0;
    guchar* blob = g_dbus_message_to_blob(reply.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
    std::string bytes(reinterpret_cast<const char*>(blob), size);
    g_free(blob);
    return bytes;
}

// Reads a damaged message the way a direct connection does, and holds the result to GDBus's reading.
void readDamaged(const std::string& bytes, const std::string& what) {
    std::optional<std::size_t> size =
        dbuswire::messageSize(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    if (!size || *size != bytes.size()) {
        return;
    }
    std::optional<dbuswire::Message> message = dbuswire::parse(bytes);
    if (!message) {
        return;
    }
    GVariantPtr ours = dbuswire::bodyValue(*message);
    std::string copy = bytes;
    GObjectPtr<GDBusMessage> theirs(g_dbus_message_new_from_blob(
        reinterpret_cast<guchar*>(copy.data()), copy.size(), G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    if (!ours || !theirs) {
        return;
    }
    GVariant* body = g_dbus_message_get_body(theirs.get());
    if (body != nullptr &&
        g_dbus_message_get_message_type(theirs.get()) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        message->type == dbuswire::Message::Type::methodReturn) {
        EXPECT_TRUE(g_variant_equal(ours.get(), body)) << what;
    }
}

TEST(DBusWireDamage, EveryByteOfARealReplyDamagedInTurn) {
    const char* bodies[] = {
        "(['org.a11y.atspi.Accessible', 'org.a11y.atspi.Component'],)",
        "(<(':1.5', objectpath '/org/a11y/atspi/accessible/3')>,)",
        "({'placeholder-text': 'Search', 'id': 'x'},)",
        "([('click', 'Clicks', '<Control>v')],)",
        "(<3.25>, <int16 -3>, <[<'deep'>]>)",
        "([((':1.5', objectpath '/a'), (':1.5', objectpath '/r'), (':1.5', objectpath "
        "'/p'), 0, 2, ['org.a11y.atspi.Action'], 'Name', uint32 43, '', [uint32 1, 0])],)"};
    const std::uint8_t replacements[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
    for (GDBusMessageByteOrder order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN}) {
        for (const char* text : bodies) {
            const std::string good = replyBlob(text, order);
            ASSERT_FALSE(good.empty()) << text;
            for (std::size_t at = 0; at < good.size(); ++at) {
                for (std::uint8_t replacement : replacements) {
                    std::string damaged = good;
                    damaged[at] = static_cast<char>(replacement);
                    readDamaged(damaged, std::string(text) + " byte " + std::to_string(at));
                }
            }
            // Cut short anywhere after the fixed header: never a message.
            for (std::size_t length = 16; length < good.size(); ++length) {
                EXPECT_FALSE(dbuswire::parse(good.substr(0, length))) << text << " cut at " << length;
            }
        }
    }
}

}  // namespace
}  // namespace vek
