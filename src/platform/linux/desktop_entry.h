#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vek {

// One installed application as an XDG desktop entry describes it: the Linux form of an application bundle.
// A plain value; nothing of GIO outlives `readDesktopEntry`.
struct DesktopEntry {
    std::string path;  // the .desktop file, symbolic links resolved
    // TryExec, else the program of Exec (the first word, or the one after `env NAME=value ...`), found on
    // PATH, links resolved.
    std::string executablePath;
    std::optional<std::string> name;            // Name in the current locale; none when the entry has none
    std::optional<std::string> desktopID;       // the desktop-file id, e.g. "org.gnome.Foo.desktop"
    std::optional<std::string> startupWMClass;  // StartupWMClass, when the entry names one
    // Exec passes the program more than field codes (e.g. "mousepad --preferences"): an entry for one
    // mode of the program rather than the program itself.
    bool execHasFixedArguments = false;

    friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// Desktop entries are a few kilobytes; even one with hundreds of translations stays far below this.
// Anything larger is not a desktop entry, and reading it whole would let one file exhaust memory.
inline constexpr std::size_t maxDesktopEntryBytes = 1024 * 1024;

// The XDG application directories, user first: $XDG_DATA_HOME/applications (default ~/.local/share),
// then each $XDG_DATA_DIRS/applications (default /usr/local/share:/usr/share), duplicates removed.
// Read from the environment at each call: GLib caches its own view at first use, and a long-lived
// helper (and every test) must see the directories as they are now.
std::vector<std::string> xdgApplicationDirectories();

// Reads the desktop entry at `path`. `roots` are the application directories against which the
// desktop-file id is formed ("sub/foo.desktop" under a root is "sub-foo.desktop"); an entry outside
// every root takes its file name as id. Returns nothing for anything that is not a launchable
// application entry: no such file, a link loop, another extension, not a regular file, too large,
// malformed, not of type Application, Hidden, or an executable that cannot be found. Never blocks on
// special files and never throws.
std::optional<DesktopEntry> readDesktopEntry(const std::string& path, std::span<const std::string> roots);

// Where the program starts in an Exec command line split into words (`argv`, null-terminated, not
// empty): after `env`'s options and NAME=value assignments when the line starts with env. 0 (env itself)
// when env's options are not ones known here.
std::size_t execProgramIndex(char** argv);

// The symbolic-link-resolved absolute form of `path`, or nothing when it does not resolve
// (missing, loop, too long). The one place where paths of this backend are resolved.
std::optional<std::string> resolvedPath(const std::string& path);

}  // namespace vek
