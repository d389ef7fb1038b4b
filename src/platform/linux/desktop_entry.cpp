#include "platform/linux/desktop_entry.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/linux/file_reading.h"
#include "platform/linux/gobject_ptr.h"

namespace vek {
namespace {

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // The base-directory rules treat an empty variable as unset, and only absolute paths count.
    if (value == nullptr || value[0] != '/') {
        return fallback;
    }
    return value;
}

bool hasDesktopExtension(const std::string& path) {
    static constexpr std::string_view extension = ".desktop";
    auto slash = path.rfind('/');
    std::string_view name =
        slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    if (name.size() <= extension.size()) {
        return false;
    }
    auto tail = name.substr(name.size() - extension.size());
    return std::equal(tail.begin(), tail.end(), extension.begin(), extension.end(),
                      [](char a, char b) { return g_ascii_tolower(a) == b; });
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> idUnder(const std::string& entryPath, const std::string& root) {
    std::string prefix = root == "/" ? "/" : root + "/";
    if (entryPath.size() > prefix.size() && entryPath.compare(0, prefix.size(), prefix) == 0) {
        std::string id = entryPath.substr(prefix.size());
        std::replace(id.begin(), id.end(), '/', '-');
        return id;
    }
    return std::nullopt;
}

std::optional<std::string> desktopIDFor(const std::string& entryPath, std::span<const std::string> roots) {
    // Roots are usually canonical already; resolving every root for every entry would cost a readlink per
    // path component each time, which is most of a search's time.
    for (const auto& root : roots) {
        if (auto id = idUnder(entryPath, root)) {
            return id;
        }
    }
    for (const auto& root : roots) {
        auto resolvedRoot = resolvedPath(root);
        if (!resolvedRoot || *resolvedRoot == root) {
            continue;
        }
        if (auto id = idUnder(entryPath, *resolvedRoot)) {
            return id;
        }
    }
    return baseName(entryPath);
}

// A field code (%f, %U, ...) stands for what the launch passes; anything else is a fixed argument.
bool isFieldCode(std::string_view argument) {
    return argument.size() == 2 && argument[0] == '%';
}

struct Program {
    std::string path;
    bool fixedArguments = false;
};

std::optional<Program> programOf(GKeyFile* file) {
    std::unique_ptr<gchar, GFree> exec(
        g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
    std::unique_ptr<gchar*, StrvFree> arguments;
    Program program;
    std::size_t index = 0;
    if (exec) {
        gchar** argv = nullptr;
        if (g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) {
            arguments.reset(argv);
            if (argv[0] != nullptr && argv[0][0] != '\0') {
                index = execProgramIndex(argv);
                program.path = argv[index];
                for (std::size_t at = index + 1; argv[at] != nullptr; ++at) {
                    program.fixedArguments = program.fixedArguments || !isFieldCode(argv[at]);
                }
            }
        }
    }
    std::unique_ptr<gchar, GFree> tryExec(
        g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr));
    if (tryExec && tryExec.get()[0] != '\0') {
        program.path = tryExec.get();
    }
    if (program.path.empty()) {
        return std::nullopt;
    }
    std::unique_ptr<gchar, GFree> found(g_find_program_in_path(program.path.c_str()));
    if (!found) {
        return std::nullopt;
    }
    auto resolved = resolvedPath(found.get());
    if (!resolved) {
        return std::nullopt;
    }
    program.path = std::move(*resolved);
    return program;
}

}  // namespace

std::vector<std::string> xdgApplicationDirectories() {
    const char* home = std::getenv("HOME");
    std::string userData = environmentOr("XDG_DATA_HOME", std::string(home ? home : "") + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string systemData = dirs != nullptr && dirs[0] != '\0' ? dirs : "/usr/local/share/:/usr/share/";

    std::vector<std::string> result;
    auto add = [&](std::string directory) {
        if (directory.empty() || directory[0] != '/') {
            return;
        }
        while (directory.size() > 1 && directory.back() == '/') {
            directory.pop_back();
        }
        directory += "/applications";
        if (std::find(result.begin(), result.end(), directory) == result.end()) {
            result.push_back(std::move(directory));
        }
    };
    add(userData);
    std::string_view rest = systemData;
    while (!rest.empty()) {
        auto colon = rest.find(':');
        add(std::string(rest.substr(0, colon)));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return result;
}

std::optional<std::string> resolvedPath(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX) {
        return std::nullopt;
    }
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::string(resolved.get());
}

std::optional<DesktopEntry> readDesktopEntry(const std::string& path, std::span<const std::string> roots) {
    auto resolved = resolvedPath(path);
    if (!resolved || !hasDesktopExtension(*resolved)) {
        return std::nullopt;
    }
    auto contents = readRegularFile(*resolved, maxDesktopEntryBytes);
    if (!contents) {
        return std::nullopt;
    }
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), contents->data(), contents->size(), G_KEY_FILE_NONE,
                                   nullptr)) {
        return std::nullopt;
    }
    // GIO refuses what it could not launch (not of type Application, a TryExec or Exec program that is
    // missing), so nothing is listed that the launch would then reject.
    GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_keyfile(file.get()));
    if (!info || g_desktop_app_info_get_is_hidden(info.get())) {
        return std::nullopt;
    }
    auto program = programOf(file.get());
    if (!program) {
        return std::nullopt;
    }

    DesktopEntry entry;
    entry.path = *resolved;
    entry.executablePath = std::move(program->path);
    entry.execHasFixedArguments = program->fixedArguments;
    // Not g_app_info_get_name: it invents "Unnamed" for an entry without a Name, and the caller has a
    // better fallback (the file name).
    std::unique_ptr<gchar, GFree> name(g_key_file_get_locale_string(
        file.get(), G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_NAME, nullptr, nullptr));
    if (name && name.get()[0] != '\0' && g_utf8_validate(name.get(), -1, nullptr)) {
        entry.name = name.get();
    }
    entry.desktopID = desktopIDFor(entry.path, roots);
    const char* wmClass = g_desktop_app_info_get_startup_wm_class(info.get());
    if (wmClass != nullptr && wmClass[0] != '\0') {
        entry.startupWMClass = wmClass;
    }
    return entry;
}

// Where the program starts in an Exec command line: after `env`'s options and NAME=value assignments
// when the line starts with env (users know the entry by that program, not by env). None when env's
// options are not ones known here (the program cannot be told safely): env itself is the program then.
std::size_t execProgramIndex(char** argv) {
    std::string_view first = argv[0];
    auto slash = first.rfind('/');
    if ((slash == std::string_view::npos ? first : first.substr(slash + 1)) != "env") {
        return 0;
    }
    std::size_t at = 1;
    for (; argv[at] != nullptr; ++at) {
        std::string_view argument = argv[at];
        if (argument == "-i" || argument == "--ignore-environment" || argument == "-" ||
            argument.starts_with("--unset=")) {
            continue;
        }
        if (argument == "-u" || argument == "--unset") {
            if (argv[at + 1] == nullptr) {
                return 0;
            }
            ++at;
            continue;
        }
        if (argument == "--") {
            ++at;
            break;
        }
        if (argument.starts_with("-")) {
            return 0;  // an option of env's that changes how it reads the rest
        }
        auto equals = argument.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            break;  // the program
        }
    }
    return argv[at] != nullptr && argv[at][0] != '\0' ? at : 0;
}

}  // namespace vek
