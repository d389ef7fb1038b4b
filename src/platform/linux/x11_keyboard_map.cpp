/*
 * Turns key codes and Unicode scalars into keysyms, and keeps a snapshot of the server's keyboard
 * mapping as one flat array. The row of a keycode starts at (keycode - minKeycode_) * perKeycode_,
 * and the methods that take a keycode index straight into the array, so it must lie inside the
 * map. read fills the snapshot, while find and spareKeycodes search it. bind and clear edit only
 * this copy: a change reaches the server when the caller sends it the result of rows.
 */
#include "platform/linux/x11_keyboard_map.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_connection.h"

namespace vek {

namespace {

struct KeyCodeSym {
    std::uint16_t keyCode;
    xcb_keysym_t keysym;
};

// US-layout virtual key codes to keysyms. Command and control both become Control (the primary
// shortcut modifier on Linux); option becomes Alt; fn has no key.
constexpr KeyCodeSym kKeysyms[] = {
    {0, 'a'},      {1, 's'},      {2, 'd'},      {3, 'f'},      {4, 'h'},      {5, 'g'},      {6, 'z'},
    {7, 'x'},      {8, 'c'},      {9, 'v'},      {11, 'b'},     {12, 'q'},     {13, 'w'},     {14, 'e'},
    {15, 'r'},     {16, 'y'},     {17, 't'},     {18, '1'},     {19, '2'},     {20, '3'},     {21, '4'},
    {22, '6'},     {23, '5'},     {24, '='},     {25, '9'},     {26, '7'},     {27, '-'},     {28, '8'},
    {29, '0'},     {30, ']'},     {31, 'o'},     {32, 'u'},     {33, '['},     {34, 'i'},     {35, 'p'},
    {37, 'l'},     {38, 'j'},     {39, '\''},    {40, 'k'},     {41, ';'},     {42, '\\'},    {43, ','},
    {44, '/'},     {45, 'n'},     {46, 'm'},     {47, '.'},     {50, '`'},     {36, 0xff0d},  {48, 0xff09},
    {49, ' '},     {51, 0xff08},  {53, 0xff1b},  {55, 0xffe3},  {56, 0xffe1},  {57, 0xffe5},  {58, 0xffe9},
    {59, 0xffe3},  {65, 0xffae},  {67, 0xffaa},  {69, 0xffab},  {71, 0xff0b},  {75, 0xffaf},  {76, 0xff8d},
    {78, 0xffad},  {81, 0xffbd},  {82, 0xffb0},  {83, 0xffb1},  {84, 0xffb2},  {85, 0xffb3},  {86, 0xffb4},
    {87, 0xffb5},  {88, 0xffb6},  {89, 0xffb7},  {91, 0xffb8},  {92, 0xffb9},  {95, 0xffac},  {96, 0xffc2},
    {97, 0xffc3},  {98, 0xffc4},  {99, 0xffc0},  {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8}, {109, 0xffc7},
    {111, 0xffc9}, {115, 0xff50}, {116, 0xff55}, {117, 0xffff}, {118, 0xffc1}, {119, 0xff57}, {120, 0xffbf},
    {121, 0xff56}, {122, 0xffbe}, {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
};

}  // namespace

std::optional<xcb_keysym_t> keysymForKeyCode(std::uint16_t keyCode) {
    for (const auto& entry : kKeysyms) {
        if (entry.keyCode == keyCode) {
            return entry.keysym;
        }
    }
    // Codes absent from the table, such as 10, end here, so the caller has to handle a key without
    // a keysym.
    return std::nullopt;
}

xcb_keysym_t keysymForScalar(char32_t scalar) {
    switch (scalar) {
        case 0x08:
            return 0xff08;  // BackSpace
        case 0x09:
            return 0xff09;  // Tab
        case 0x0a:
        case 0x0d:
            return 0xff0d;  // Return
        case 0x1b:
            return 0xff1b;  // Escape
        case 0x7f:
            return 0xffff;  // Delete
        default:
            break;
    }
    // U+00E9 is returned as 0xe9, while U+20AC falls through to 0x010020ac. Control characters not
    // listed above, such as 0x01, also take the fall-through.
    if ((scalar >= 0x20 && scalar <= 0x7e) || (scalar >= 0xa0 && scalar <= 0xff)) {
        return scalar;
    }
    return 0x01000000u + scalar;
}

std::optional<X11KeyboardMap> X11KeyboardMap::read(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    xcb_keycode_t first = setup->min_keycode;
    // The protocol keeps min_keycode at 8 or more, so the usual range 8 to 255 gives 248 and the
    // count fits in eight bits.
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XcbReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, first, count), nullptr));
    // A width of zero has to stop here, because the constructor and the row counts divide by it.
    if (!reply || reply->keysyms_per_keycode == 0) {
        return std::nullopt;
    }
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
    int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
    return X11KeyboardMap(first, reply->keysyms_per_keycode,
                          std::vector<xcb_keysym_t>(keysyms, keysyms + std::max(length, 0)));
}

X11KeyboardMap::X11KeyboardMap(xcb_keycode_t minKeycode, std::uint8_t keysymsPerKeycode,
                               std::vector<xcb_keysym_t> keysyms)
    : minKeycode_(minKeycode), perKeycode_(keysymsPerKeycode), keysyms_(std::move(keysyms)) {
    // Drops an incomplete last row so that size / perKeycode_ is exact: 10 keysyms at 4 per
    // keycode become 8, which is two rows.
    keysyms_.resize(keysyms_.size() - keysyms_.size() % perKeycode_);
}

xcb_keycode_t X11KeyboardMap::maxKeycode() const {
    // With a first keycode of 8 and 248 rows this is 8 + 248 - 1 = 255.
    return static_cast<xcb_keycode_t>(minKeycode_ + keysyms_.size() / perKeycode_ - 1);
}

std::optional<KeyPlacement> X11KeyboardMap::find(xcb_keysym_t keysym) const {
    std::size_t rows = keysyms_.size() / perKeycode_;
    // The column is the outer loop, so an unshifted match on a late keycode beats a shifted one on
    // an early keycode. The limit of perKeycode_ keeps a one-column map from reading into the next
    // row.
    for (std::size_t column = 0; column < std::min<std::size_t>(2, perKeycode_); ++column) {
        for (std::size_t row = 0; row < rows; ++row) {
            if (keysyms_[row * perKeycode_ + column] == keysym) {
                return KeyPlacement{static_cast<xcb_keycode_t>(minKeycode_ + row), column == 1};
            }
        }
    }
    return std::nullopt;
}

std::vector<xcb_keycode_t> X11KeyboardMap::spareKeycodes() const {
    std::vector<xcb_keycode_t> spare;
    std::size_t rows = keysyms_.size() / perKeycode_;
    for (std::size_t row = 0; row < rows; ++row) {
        auto begin = keysyms_.begin() + static_cast<std::ptrdiff_t>(row * perKeycode_);
        // A keycode leaves this list as soon as bind fills its row and returns to it after clear.
        if (std::all_of(begin, begin + perKeycode_, [](xcb_keysym_t s) { return s == 0; })) {
            spare.push_back(static_cast<xcb_keycode_t>(minKeycode_ + row));
        }
    }
    return spare;
}

std::vector<xcb_keysym_t> X11KeyboardMap::rows(xcb_keycode_t first, xcb_keycode_t last) const {
    auto begin = keysyms_.begin() + static_cast<std::ptrdiff_t>((first - minKeycode_) * perKeycode_);
    // The last keycode is included, hence the + 1: with minimum 8 and width 4, keycodes 10 to 11
    // cover entries 8 up to, but not including, 16.
    auto end = keysyms_.begin() + static_cast<std::ptrdiff_t>((last - minKeycode_ + 1) * perKeycode_);
    return std::vector<xcb_keysym_t>(begin, end);
}

void X11KeyboardMap::bind(xcb_keycode_t keycode, xcb_keysym_t keysym) {
    auto row = static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    // The whole row is zeroed first, so that no keysym of an earlier binding survives in the
    // columns after the second.
    std::fill(keysyms_.begin() + static_cast<std::ptrdiff_t>(row),
              keysyms_.begin() + static_cast<std::ptrdiff_t>(row + perKeycode_), 0);
    keysyms_[row] = keysym;
    if (perKeycode_ > 1) {
        keysyms_[row + 1] = keysym;
    }
}

void X11KeyboardMap::clear(xcb_keycode_t keycode) {
    auto row = static_cast<std::size_t>(keycode - minKeycode_) * perKeycode_;
    std::fill(keysyms_.begin() + static_cast<std::ptrdiff_t>(row),
              keysyms_.begin() + static_cast<std::ptrdiff_t>(row + perKeycode_), 0);
}

}  // namespace vek
