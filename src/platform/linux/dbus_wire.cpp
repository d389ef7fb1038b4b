/*
 * Writes D-Bus method calls straight into a byte buffer and reads complete messages back from
 * bytes. Writing goes through Writer, which pads relative to the message's own start and patches
 * the two lengths once they are known. On the way in, messageSize tells from the first 16 bytes
 * how long a message is, parse checks the header with a Reader and splits off the body, and
 * bodyValue turns that body into a GVariant through Decoder. Reader and Decoder both follow the
 * byte order that the message declares, and both treat malformed input as a failure instead of
 * reading past the end.
 */
#include "platform/linux/dbus_wire.h"

#include <bit>
#include <cstring>
#include <vector>

namespace vek::dbuswire {

namespace {

// Upper bound on header, padding and body together; messageSize refuses anything larger.
constexpr std::size_t kLargestMessage = 128u * 1024 * 1024;
constexpr int kDeepest = 64;  // container nesting the protocol allows

// Path, interface and member go into outgoing calls, reply serial and error name are taken from
// incoming messages, and the signature is used both ways.
enum HeaderField : std::uint8_t {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kSignature = 8
};

// ---- Writing (always little-endian) ---------------------------------------------------------------------

class Writer {
public:
    // The buffer may already hold earlier messages. Remembering its size here lets every offset
    // count from this message's first byte, which is what D-Bus alignment is measured from.
    Writer(std::string& out) : out_(out), base_(out.size()) {}

    void align(std::size_t alignment) {
        while ((out_.size() - base_) % alignment != 0) {
            out_.push_back('\0');
        }
    }
    void byte(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
    void u32(std::uint32_t value) {
        align(4);
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    }
    void u64(std::uint64_t value) {
        align(8);
        for (int i = 0; i < 8; ++i) {
            out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
    }
    void string(std::string_view text) {
        u32(static_cast<std::uint32_t>(text.size()));
        out_.append(text);
        out_.push_back('\0');
    }
    // Unlike a string, a signature has a one-byte length and so needs no alignment.
    void signature(std::string_view text) {
        byte(static_cast<std::uint8_t>(text.size()));
        out_.append(text);
        out_.push_back('\0');
    }
    std::size_t offset() const { return out_.size() - base_; }
    // Overwrites four bytes already written, without aligning or moving the end; `at` counts from
    // the message start, as offset() does.
    void patch32(std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            out_[base_ + at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }
    // Cuts the buffer back to where this message began, leaving whatever was there before it.
    void undo() { out_.resize(base_); }

private:
    std::string& out_;
    std::size_t base_;
};

// A basic value (or a variant of one) of a call's arguments.
bool writeValue(Writer& out, GVariant* value, bool insideVariant) {
    // On false, part of the value may already be in the buffer, as when a variant's signature is
    // written before its content is refused. The caller has to undo the message.
    const GVariantType* type = g_variant_get_type(value);
    switch (g_variant_type_peek_string(type)[0]) {
        case 'y':
            out.byte(g_variant_get_byte(value));
            return true;
        case 'b':
            // A D-Bus boolean takes four bytes, not one.
            out.u32(g_variant_get_boolean(value) ? 1 : 0);
            return true;
        case 'i':
            out.u32(static_cast<std::uint32_t>(g_variant_get_int32(value)));
            return true;
        case 'u':
            out.u32(g_variant_get_uint32(value));
            return true;
        case 'x':
            out.u64(static_cast<std::uint64_t>(g_variant_get_int64(value)));
            return true;
        case 't':
            out.u64(g_variant_get_uint64(value));
            return true;
        case 'd':
            out.u64(std::bit_cast<std::uint64_t>(g_variant_get_double(value)));
            return true;
        case 's':
        case 'o': {
            gsize length = 0;
            const gchar* text = g_variant_get_string(value, &length);
            out.string(std::string_view(text, length));
            return true;
        }
        case 'v': {
            // One level of variant is supported: a variant found directly inside another is
            // refused here on the recursive call.
            if (insideVariant) {
                return false;
            }
            GVariantPtr inner(g_variant_get_variant(value));
            const gchar* innerType = g_variant_get_type_string(inner.get());
            // A basic type is one character, so a longer type string means a container such as
            // "as" or "(su)". A nested variant, "v", passes this test and is refused by the
            // recursion.
            if (std::strlen(innerType) != 1) {
                return false;
            }
            out.signature(innerType);
            return writeValue(out, inner.get(), true);
        }
        default:
            return false;
    }
}

// A header field is a struct of a byte and a variant: structs start on 8 bytes, and the variant
// puts its own signature ahead of the value.
void writeField(Writer& out, HeaderField code, char type, std::string_view text) {
    out.align(8);
    out.byte(code);
    const char signature[2] = {type, '\0'};
    out.signature(std::string_view(signature, 1));
    if (type == 'g') {
        out.signature(text);
    } else {
        out.string(text);
    }
}

// ---- Reading --------------------------------------------------------------------------------------------

std::uint32_t load32(const std::uint8_t* at, bool little) {
    std::uint32_t value = 0;
    // Copied with memcpy because the address need not be aligned for a 32-bit load.
    std::memcpy(&value, at, 4);
    const bool hostLittle = std::endian::native == std::endian::little;
    return little == hostLittle ? value : __builtin_bswap32(value);
}

std::uint64_t load64(const std::uint8_t* at, bool little) {
    std::uint64_t value = 0;
    std::memcpy(&value, at, 8);
    const bool hostLittle = std::endian::native == std::endian::little;
    return little == hostLittle ? value : __builtin_bswap64(value);
}

std::size_t alignmentOf(char type) {
    // Strings, object paths and arrays fall to the default of 4, the alignment of their length
    // prefix. Signatures and variants begin with a one-byte length and need none.
    switch (type) {
        case 'y':
        case 'g':
        case 'v':
            return 1;
        case 'n':
        case 'q':
            return 2;
        case 'x':
        case 't':
        case 'd':
        case '(':
        case '{':
            return 8;
        default:
            return 4;
    }
}

// The end of the single complete type starting at `signature[at]`; npos when it is not one.
std::size_t typeEnd(std::string_view signature, std::size_t at, int depth = 0) {
    // For "a{sv}i" from 0, the array defers to its element, the braces run from 1 to 4, and the
    // result is 5, the position of 'i'.
    if (at >= signature.size() || depth > kDeepest) {
        return std::string_view::npos;
    }
    switch (signature[at]) {
        case 'a':
            return typeEnd(signature, at + 1, depth + 1);
        case '(':
        case '{': {
            const char close = signature[at] == '(' ? ')' : '}';
            std::size_t next = at + 1;
            // Steps over one complete member at a time, so a closing bracket belonging to a nested
            // container is consumed with it and cannot end this one early.
            while (next < signature.size() && signature[next] != close) {
                next = typeEnd(signature, next, depth + 1);
                if (next == std::string_view::npos) {
                    return next;
                }
            }
            // Running out of signature before the closing bracket means it was never closed.
            return next < signature.size() ? next + 1 : std::string_view::npos;
        }
        case 'y':
        case 'b':
        case 'n':
        case 'q':
        case 'i':
        case 'u':
        case 'x':
        case 't':
        case 'd':
        case 's':
        case 'o':
        case 'g':
        case 'v':
            return at + 1;
        default:
            return std::string_view::npos;  // 'h' (descriptors) and anything unknown
    }
}

// `text` must end in a NUL, which Decoder::text checks beforehand. A bad object path or signature
// is refused, but a string that is not UTF-8 is repaired, so one bad label does not lose the whole
// reply.
GVariant* validString(const char* text, std::size_t length, char type) {
    if (type == 'o') {
        return g_variant_is_object_path(text) ? g_variant_new_object_path(text) : nullptr;
    }
    if (type == 'g') {
        return g_variant_is_signature(text) ? g_variant_new_signature(text) : nullptr;
    }
    if (g_utf8_validate(text, static_cast<gssize>(length), nullptr)) {
        return g_variant_new_string(text);
    }
    gchar* repaired = g_utf8_make_valid(text, static_cast<gssize>(length));
    GVariant* value = g_variant_new_string(repaired);
    g_free(repaired);
    return value;
}

// Decodes the value of the complete type `type` into a floating GVariant; null when malformed.
class Decoder {
public:
    // Positions count from the start of `data`. For a message body this gives the right padding,
    // since the body itself starts on an 8-byte boundary of its message.
    Decoder(std::string_view data, bool little)
        : data_(reinterpret_cast<const std::uint8_t*>(data.data())), size_(data.size()), little_(little) {}

    GVariant* value(std::string_view type, int depth) {
        if (depth > kDeepest || type.empty()) {
            return nullptr;
        }
        const char code = type[0];
        // Padding comes before the value and depends only on the type's first character, so it is
        // skipped once here for every case below.
        if (!align(alignmentOf(code))) {
            return nullptr;
        }
        switch (code) {
            case 'y':
                return have(1) ? g_variant_new_byte(data_[position_++]) : nullptr;
            case 'b':
                return have(4) ? g_variant_new_boolean(take32() != 0) : nullptr;
            case 'n':
            case 'q': {
                if (!have(2)) {
                    return nullptr;
                }
                std::uint16_t raw = 0;
                std::memcpy(&raw, data_ + position_, 2);
                position_ += 2;
                if (little_ != (std::endian::native == std::endian::little)) {
                    raw = __builtin_bswap16(raw);
                }
                return code == 'n' ? g_variant_new_int16(static_cast<gint16>(raw))
                                   : g_variant_new_uint16(raw);
            }
            case 'i':
                return have(4) ? g_variant_new_int32(static_cast<gint32>(take32())) : nullptr;
            case 'u':
                return have(4) ? g_variant_new_uint32(take32()) : nullptr;
            case 'x':
                return have(8) ? g_variant_new_int64(static_cast<gint64>(take64())) : nullptr;
            case 't':
                return have(8) ? g_variant_new_uint64(take64()) : nullptr;
            case 'd':
                return have(8) ? g_variant_new_double(std::bit_cast<double>(take64())) : nullptr;
            case 's':
            case 'o':
            case 'g':
                return text(code);
            case 'v': {
                // A variant carries its type in the data: a signature first, then a value of that
                // type.
                GVariant* signature = text('g');
                if (signature == nullptr) {
                    return nullptr;
                }
                std::string inner = g_variant_get_string(signature, nullptr);
                // The new signature is floating, so it is sunk before the unref that frees it;
                // `inner` already holds a copy.
                g_variant_unref(g_variant_ref_sink(signature));
                // The signature must be exactly one complete type: "as" is accepted, "su" stops at
                // 1 of 2 and is refused, and an empty one gives npos.
                if (typeEnd(inner, 0) != inner.size()) {
                    return nullptr;
                }
                GVariant* held = value(inner, depth + 1);
                return held ? g_variant_new_variant(held) : nullptr;
            }
            case 'a':
                // Passes everything after the 'a'; array() trims it to the element type.
                return array(type.substr(1), depth);
            case '(':
            case '{': {
                // Members stay floating while they are collected. The tuple or dict entry takes
                // them over on success, and drop() frees them when a later member fails.
                std::vector<GVariant*> fields;
                std::size_t at = 1;
                while (at < type.size() && type[at] != ')' && type[at] != '}') {
                    const std::size_t end = typeEnd(type, at);
                    GVariant* field =
                        end == std::string_view::npos ? nullptr : value(type.substr(at, end - at), depth + 1);
                    if (field == nullptr) {
                        return drop(fields);
                    }
                    fields.push_back(field);
                    at = end;
                }
                if (code == '{') {
                    // A dict entry is a key and a value, so any other number of members is
                    // malformed.
                    return fields.size() == 2 ? g_variant_new_dict_entry(fields[0], fields[1]) : drop(fields);
                }
                return g_variant_new_tuple(fields.data(), fields.size());
            }
            default:
                return nullptr;
        }
    }

private:
    bool have(std::size_t bytes) const { return position_ + bytes <= size_; }
    bool align(std::size_t alignment) {
        std::size_t aligned = (position_ + alignment - 1) / alignment * alignment;
        if (aligned > size_) {
            return false;
        }
        position_ = aligned;
        return true;
    }
    std::uint32_t take32() {
        std::uint32_t value = load32(data_ + position_, little_);
        position_ += 4;
        return value;
    }
    std::uint64_t take64() {
        std::uint64_t value = load64(data_ + position_, little_);
        position_ += 8;
        return value;
    }
    GVariant* text(char type) {
        std::size_t length = 0;
        if (type == 'g') {
            if (!have(1)) {
                return nullptr;
            }
            length = data_[position_++];
        } else {
            if (!have(4)) {
                return nullptr;
            }
            length = take32();
        }
        // The length is compared with the whole body first, so that length + 1 cannot wrap where
        // size_t has 32 bits. Then the text and its terminator must fit, and the terminator must
        // be there.
        if (length >= size_ || !have(length + 1) || data_[position_ + length] != 0) {
            return nullptr;
        }
        const char* start = reinterpret_cast<const char*>(data_ + position_);
        // The GVariant constructors take a C string and would stop at an inner NUL, silently
        // shortening the text, so such data is refused.
        if (std::memchr(start, 0, length) != nullptr) {
            return nullptr;
        }
        position_ += length + 1;
        return validString(start, length, type);
    }
    GVariant* array(std::string_view element, int depth) {
        const std::size_t end = typeEnd(element, 0);
        if (end == std::string_view::npos) {
            return nullptr;
        }
        element = element.substr(0, end);
        if (!have(4)) {
            return nullptr;
        }
        // The length counts the elements only, not the padding between it and the first one. For
        // 64-bit elements with the length at offset 0, the elements start at 8, and a length of 16
        // puts `stop` at 24.
        const std::uint32_t length = take32();
        // The padding is skipped even when the array is empty, and the length is checked against
        // what remains after it.
        if (!align(alignmentOf(element[0])) || length > size_ - position_) {
            return nullptr;
        }
        const std::size_t stop = position_ + length;
        std::vector<GVariant*> items;
        while (position_ < stop) {
            GVariant* item = value(element, depth + 1);
            // An element that decodes but runs past `stop` contradicts the array's length. It
            // joins the others first so that drop() frees it too.
            if (item == nullptr || position_ > stop) {
                if (item != nullptr) {
                    items.push_back(item);
                }
                return drop(items);
            }
            items.push_back(item);
        }
        // The element type is given explicitly because an empty array has no item to infer it
        // from.
        GVariantType* type = g_variant_type_new(std::string(element).c_str());
        GVariant* result = g_variant_new_array(type, items.data(), items.size());
        g_variant_type_free(type);
        return result;
    }
    // Frees floating values that no container has taken over. It returns null so that a failing
    // decode step can clean up and return in one statement.
    static GVariant* drop(std::vector<GVariant*>& values) {
        for (GVariant* value : values) {
            g_variant_unref(g_variant_ref_sink(value));
        }
        return nullptr;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    bool little_;
};

}  // namespace

// Appends one complete call after whatever `out` holds, or leaves `out` as it was and returns
// false when an argument has a type writeValue does not support. `arguments` is a tuple or null.
bool appendMethodCall(std::string& out, std::uint32_t serial, std::string_view path,
                      std::string_view interface, std::string_view member, GVariant* arguments) {
    Writer writer(out);
    const char* signature = "";
    std::string bodySignature;
    if (arguments != nullptr) {
        const gchar* tuple = g_variant_get_type_string(arguments);
        // The body's signature lists the arguments without the tuple around them: "(su)" has
        // length 4, so two characters are taken from position 1, giving "su".
        bodySignature.assign(tuple + 1, std::strlen(tuple) - 2);  // without the parentheses
        signature = bodySignature.c_str();
    }
    writer.byte('l');
    writer.byte(1);  // method call
    writer.byte(0);  // flags: a reply is expected
    writer.byte(1);  // protocol version
    writer.u32(0);   // body length, patched below
    writer.u32(serial);
    const std::size_t fieldsLength = writer.offset();
    writer.u32(0);
    const std::size_t fieldsStart = writer.offset();  // 16: already 8-aligned
    writeField(writer, kPath, 'o', path);
    writeField(writer, kInterface, 's', interface);
    writeField(writer, kMember, 's', member);
    if (signature[0] != '\0') {
        writeField(writer, kSignature, 'g', signature);
    }
    // The fields' length stops at the last field, so it is patched before the padding that follows
    // is written.
    writer.patch32(fieldsLength, static_cast<std::uint32_t>(writer.offset() - fieldsStart));
    // The body starts on 8 bytes whether or not there are arguments; that padding counts in
    // neither length.
    writer.align(8);
    const std::size_t bodyStart = writer.offset();
    if (arguments != nullptr) {
        const gsize count = g_variant_n_children(arguments);
        for (gsize i = 0; i < count; ++i) {
            GVariantPtr child(g_variant_get_child_value(arguments, i));
            if (!writeValue(writer, child.get(), false)) {
                // Removes the header and any arguments already written, so no half message stays
                // among the calls collected in `out`.
                writer.undo();
                return false;
            }
        }
    }
    // Offset 4 is the body length left at zero above.
    writer.patch32(4, static_cast<std::uint32_t>(writer.offset() - bodyStart));
    return true;
}

// `header` must point to at least 16 readable bytes: the fixed part, ending with the length of the
// header fields. Null means an unknown byte order, a protocol version other than 1, or a message
// over the limit.
std::optional<std::size_t> messageSize(const std::uint8_t* header) {
    if ((header[0] != 'l' && header[0] != 'B') || header[3] != 1) {
        return std::nullopt;
    }
    const bool little = header[0] == 'l';
    // Both lengths are widened to 64 bits so that their sum cannot wrap before it is compared with
    // the limit.
    const std::uint64_t body = load32(header + 4, little);
    const std::uint64_t fields = load32(header + 12, little);
    // Rounds the header up to 8 bytes. With 61 bytes of fields, (16 + 61 + 7) / 8 * 8 = 80, and a
    // body of 10 makes the total 90.
    const std::uint64_t headerSize = (16 + fields + 7) / 8 * 8;
    const std::uint64_t total = headerSize + body;
    if (total > kLargestMessage) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(total);
}

// Takes exactly one message: with bytes short or left over, the size test fails and the result is
// null.
std::optional<Message> parse(std::string_view bytes) {
    if (bytes.size() < 16) {
        return std::nullopt;
    }
    const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes.data());
    auto size = messageSize(raw);
    if (!size || *size != bytes.size()) {
        return std::nullopt;
    }
    Message message;
    message.littleEndian = raw[0] == 'l';
    message.type = static_cast<Message::Type>(raw[1]);
    const std::uint32_t bodyLength = load32(raw + 4, message.littleEndian);
    // The reader sees only the header and its padding, so a wrong field length cannot make it read
    // into the body.
    Reader fields(bytes.substr(0, bytes.size() - bodyLength), message.littleEndian);
    fields.u32();  // byte order, type, flags, version
    fields.u32();  // body length
    fields.u32();  // serial
    const std::size_t end = fields.arrayEnd(8);
    while (fields.ok() && fields.position() < end) {
        fields.align(8);
        const std::uint8_t code = fields.byte();
        const std::string type = fields.signature();
        std::string text;
        std::uint32_t number = 0;
        if (type == "s" || type == "o") {
            text = fields.string();
        } else if (type == "g") {
            text = fields.signature();
        } else if (type == "u") {
            number = fields.u32();
        } else {
            // A field's size is known only from its type, so one of another type cannot be stepped
            // over and the whole message is refused.
            return std::nullopt;
        }
        // Fields with other codes, such as a path, have been read to move past them, and their
        // values are dropped here.
        if (code == kReplySerial) {
            message.replySerial = number;
        } else if (code == kErrorName) {
            message.errorName = std::move(text);
        } else if (code == kSignature) {
            message.signature = std::move(text);
        }
    }
    // The last field must end exactly where the array does; one that overruns it is malformed.
    if (!fields.ok() || fields.position() != end) {
        return std::nullopt;
    }
    message.body = bytes.substr(bytes.size() - bodyLength);
    return message;
}

// ---- Reader ---------------------------------------------------------------------------------------------

bool Reader::fail() {
    // Moving to the end as well makes later reads of a value fail too, so a caller can read
    // several and test ok() once.
    ok_ = false;
    position_ = data_.size();
    return false;
}

void Reader::align(std::size_t alignment) {
    std::size_t aligned = (position_ + alignment - 1) / alignment * alignment;
    if (aligned > data_.size()) {
        fail();
        return;
    }
    position_ = aligned;
}

std::uint8_t Reader::byte() {
    if (!ok_ || position_ >= data_.size()) {
        fail();
        return 0;
    }
    return static_cast<std::uint8_t>(data_[position_++]);
}

std::uint32_t Reader::u32() {
    align(4);
    // A failed align() has cleared ok_, so that case is caught here along with too few bytes.
    if (!ok_ || position_ + 4 > data_.size()) {
        fail();
        return 0;
    }
    std::uint32_t value = load32(reinterpret_cast<const std::uint8_t*>(data_.data()) + position_, little_);
    position_ += 4;
    return value;
}

std::uint64_t Reader::u64() {
    align(8);
    if (!ok_ || position_ + 8 > data_.size()) {
        fail();
        return 0;
    }
    std::uint64_t value = load64(reinterpret_cast<const std::uint8_t*>(data_.data()) + position_, little_);
    position_ += 8;
    return value;
}

std::string Reader::string() {
    const std::uint32_t length = u32();
    // Using >= leaves room for the NUL after the text, and makes the index that follows valid.
    if (!ok_ || length >= data_.size() - position_ || data_[position_ + length] != '\0') {
        fail();
        return {};
    }
    std::string_view text = data_.substr(position_, length);
    position_ += length + 1;
    // Invalid UTF-8 is repaired, not treated as a failure, so the reader goes on to the next
    // value.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return std::string(text);
    }
    std::unique_ptr<gchar, GFree> repaired(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return std::string(repaired.get());
}

std::string Reader::signature() {
    if (!ok_ || position_ >= data_.size()) {
        fail();
        return {};
    }
    const std::size_t length = static_cast<std::uint8_t>(data_[position_]);
    // The first test has shown that a length byte exists, so this subtraction cannot wrap; >=
    // again leaves room for the NUL.
    if (length >= data_.size() - position_ - 1 || data_[position_ + 1 + length] != '\0') {
        fail();
        return {};
    }
    std::string text(data_.substr(position_ + 1, length));
    // Two more than the text: the length byte and the NUL.
    position_ += length + 2;
    return text;
}

// Reads an array's length and leaves the reader at its first element, returning the position where
// the elements end. On failure it returns the end of the data, so callers need to test ok() as
// well.
std::size_t Reader::arrayEnd(std::size_t elementAlignment) {
    const std::uint32_t length = u32();
    align(elementAlignment);
    if (!ok_ || length > data_.size() - position_) {
        fail();
        return data_.size();
    }
    return position_ + length;
}

// Lets GLib serialise `tuple` as the body of a method return, then parses that message to cut the
// body out. `littleEndian` is set only on success, and the bytes can be read only with it.
std::optional<std::string> wireBodyOf(GVariant* tuple, bool& littleEndian) {
    GObjectPtr<GDBusMessage> message(g_dbus_message_new());
    g_dbus_message_set_message_type(message.get(), G_DBUS_MESSAGE_TYPE_METHOD_RETURN);
    // GLib does not serialise a method return without a reply serial. The number itself does not
    // matter, as only the body is kept.
    g_dbus_message_set_reply_serial(message.get(), 1);
    g_dbus_message_set_body(message.get(), tuple);
    gsize size = 0;
    std::unique_ptr<guchar, GFree> blob(
        g_dbus_message_to_blob(message.get(), &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr));
    if (!blob) {
        return std::nullopt;
    }
    std::optional<Message> parsed = parse(std::string_view(reinterpret_cast<const char*>(blob.get()), size));
    if (!parsed) {
        return std::nullopt;
    }
    littleEndian = parsed->littleEndian;
    // Makes a string of its own, since the serialised message is freed on return.
    return std::string(parsed->body);
}

GVariantPtr bodyValue(const Message& message) {
    // A body is a run of values without brackets, so wrapping its signature makes it one type to
    // decode: "su" becomes "(su)", and a message without arguments gives an empty tuple.
    std::string tuple = "(" + message.signature + ")";
    Decoder decoder(message.body, message.littleEndian);
    GVariant* value = decoder.value(tuple, 0);
    if (value == nullptr) {
        return nullptr;
    }
    // The decoder returns a floating value; sinking it gives the returned pointer a reference of
    // its own to release.
    return GVariantPtr(g_variant_ref_sink(value));
}

}  // namespace vek::dbuswire
