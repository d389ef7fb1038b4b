#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace vek {

// Owners of GLib and GObject references, so that every exit path drops them.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
struct StrvFree {
    void operator()(gchar** vector) const { g_strfreev(vector); }
};
struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// The message of a GError, for the one place it is turned into a NativeFailure.
inline std::string describe(const GErrorPtr& error) {
    return error && error->message ? std::string(error->message) : std::string("unknown error");
}

}  // namespace vek
