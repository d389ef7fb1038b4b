/*
 * Builds the comparison key: pure ASCII is lower-cased directly, while other text is split into
 * runs of valid UTF-8, which GLib folds, and single rejected bytes, which are kept behind a
 * marker.
 */
#include "worker/text_folding.h"

#include <glib.h>

#include <memory>

namespace vek {
namespace {

struct GFree {
    void operator()(gchar* memory) const { g_free(memory); }
};
using GString = std::unique_ptr<gchar, GFree>;

// Canonical caseless form, NFD(fold(NFD(text))): folding can produce precomposed characters again.
void appendFoldedValid(std::string& out, const char* text, gssize length) {
    // The run is a slice with no terminator of its own, so its length is passed; GLib's results
    // are NUL-terminated, hence -1 below.
    GString decomposed(g_utf8_normalize(text, length, G_NORMALIZE_NFD));
    if (!decomposed) {
        out.append(text, static_cast<std::size_t>(length));
        return;
    }
    GString folded(g_utf8_casefold(decomposed.get(), -1));
    GString normal(folded ? g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFD) : nullptr);
    out += normal ? normal.get() : decomposed.get();
}

}  // namespace

std::string foldedForMatching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Most names, ids and paths are ASCII, where folding is lower-casing and decomposition changes nothing.
    bool ascii = true;
    for (char c : text) {
        // NUL leaves the fast path too, because g_utf8_validate_len rejects it and it must get the
        // marker.
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (char c : text) {
            out += g_ascii_tolower(c);
        }
        return out;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const gchar* end = nullptr;
        // The result is ignored: end shows where the valid run stops either way.
        g_utf8_validate_len(text.data() + at, text.size() - at, &end);
        auto valid = static_cast<std::size_t>(end - (text.data() + at));
        if (valid > 0) {
            appendFoldedValid(out, text.data() + at, static_cast<gssize>(valid));
            at += valid;
        }
        if (at < text.size()) {
            // One byte per pass, then validation resumes: "a\xC3" "b" becomes a, FF C3, b.
            out += '\xFF';
            out += text[at];
            ++at;
        }
    }
    return out;
}

}  // namespace vek
