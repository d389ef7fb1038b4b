#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace vek {

// The keysym of a US-layout virtual key code (the codes the keyboard input speaks); none for keys that
// have no X11 counterpart (fn). One table for every key.
std::optional<xcb_keysym_t> keysymForKeyCode(std::uint16_t keyCode);
// The keysym that types one Unicode scalar: Latin-1 keysyms equal the code point, control characters
// with a key of their own use it, everything else is the Unicode keysym range (0x01000000 + code point).
xcb_keysym_t keysymForScalar(char32_t scalar);

// Where a keysym sits in the keyboard map: the keycode, and whether Shift selects it (the second column).
struct KeyPlacement {
    xcb_keycode_t keycode = 0;
    bool shifted = false;
    friend bool operator==(const KeyPlacement&, const KeyPlacement&) = default;
};

// A copy of the server's core keyboard map (the map the XTest device types with: a core mapping change
// is applied to the master keyboard and every device attached to it, XTest's included). Plain value.
class X11KeyboardMap {
public:
    // One round trip; none when the server does not answer.
    static std::optional<X11KeyboardMap> read(xcb_connection_t* connection);
    X11KeyboardMap(xcb_keycode_t minKeycode, std::uint8_t keysymsPerKeycode,
                   std::vector<xcb_keysym_t> keysyms);

    // The first keycode that produces the keysym unshifted, else shifted (group 1 only).
    std::optional<KeyPlacement> find(xcb_keysym_t keysym) const;
    // Keycodes that produce nothing at all, ascending: the ones free for temporary bindings.
    std::vector<xcb_keycode_t> spareKeycodes() const;

    xcb_keycode_t minKeycode() const { return minKeycode_; }
    xcb_keycode_t maxKeycode() const;
    std::uint8_t keysymsPerKeycode() const { return perKeycode_; }
    // The keysyms of keycodes first ... last, row by row, as ChangeKeyboardMapping wants them.
    std::vector<xcb_keysym_t> rows(xcb_keycode_t first, xcb_keycode_t last) const;
    // Binds `keysym` to `keycode` on both levels (so Shift and Caps Lock change nothing).
    void bind(xcb_keycode_t keycode, xcb_keysym_t keysym);
    void clear(xcb_keycode_t keycode);

private:
    xcb_keycode_t minKeycode_;
    std::uint8_t perKeycode_;
    std::vector<xcb_keysym_t> keysyms_;  // perKeycode_ entries per keycode from minKeycode_
};

}  // namespace vek
