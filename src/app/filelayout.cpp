/*
 * Picks the folders for the settings file and the log in two stages. currentFileLayout gathers
 * facts from the file system and the environment into FileLayoutInputs, and chooseFileLayout
 * decides from those alone. Folder strings carry a trailing slash throughout, so paths are built
 * by plain concatenation. Folders are created last, and only for the XDG layout.
 */
#include "app/filelayout.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char kSettingsName[] = "default.ini";
const char kLogName[] = "FTDI_TestLog.log";
const char kFolderName[] = "varnel-station/";
const char kPortableMarker[] = "portable";

std::string withSlash(std::string dir)
{
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The folder with links resolved: /bin is /usr/bin on a merged-/usr system.
std::string resolved(const std::string& dir)
{
    // With a null buffer realpath allocates the result, hence the free below. The result has no
    // trailing slash, so withSlash restores it for the prefix test.
    char* real = ::realpath(dir.c_str(), nullptr);
    if (!real)
        return dir;
    std::string r = withSlash(real);
    std::free(real);
    return r;
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    // A std::string must not be built from a null pointer, so an unset variable becomes empty.
    return v ? v : "";
}

// A missing file may be created when its folder may be written.
bool writableOrAbsent(const std::string& path) { return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT; }

// mkdir -p, mode 0700 as the XDG rules ask for the folders they create.
void makeFolders(const std::string& dir)
{
    // Each slash after the root one ends a folder to make: "/home/u/.config/" gives /home,
    // /home/u, /home/u/.config. Without the final slash the last folder would not be made.
    for (std::size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        ::mkdir(dir.substr(0, at).c_str(), 0700);  // EEXIST for the folders already there
}

}  // namespace

// The slash ending each prefix keeps "/optional/" from matching.
bool underSystemPrefix(const std::string& dir) { return startsWith(dir, "/usr/") || startsWith(dir, "/opt/"); }

FileLayout chooseFileLayout(const std::string& appDir, const FileLayoutInputs& in)
{
    FileLayout l;
    const std::string home = absolute(in.home) ? withSlash(in.home) : "";
    std::string config = absolute(in.xdgConfigHome) ? withSlash(in.xdgConfigHome) : "";
    std::string data = absolute(in.xdgDataHome) ? withSlash(in.xdgDataHome) : "";
    if (config.empty() && !home.empty())
        config = home + ".config/";
    if (data.empty() && !home.empty())
        data = home + ".local/share/";

    const std::string& real = in.resolvedAppDir.empty() ? appDir : in.resolvedAppDir;
    const bool beside = in.appDirWritable && (in.portableMarker || !underSystemPrefix(real));
    // Both folders are needed: one absolute XDG value without a home still ends here.
    if (beside || config.empty() || data.empty()) {
        l.portable = true;
        l.settingsDir = l.logDir = appDir;
    } else {
        l.portable = false;
        l.settingsDir = config + kFolderName;
        l.logDir = data + kFolderName;
    }
    l.settingsPath = l.settingsDir + kSettingsName;
    l.logPath = l.logDir + kLogName;
    return l;
}

FileLayout currentFileLayout(const std::string& appDir)
{
    FileLayoutInputs in;
    // A read-only settings file or log rules the folder out even when the folder itself is
    // writable.
    in.appDirWritable = ::access(appDir.c_str(), W_OK) == 0 && writableOrAbsent(appDir + kSettingsName) &&
                        writableOrAbsent(appDir + kLogName);
    struct stat st {};
    in.portableMarker = ::stat((appDir + kPortableMarker).c_str(), &st) == 0;
    in.xdgConfigHome = env("XDG_CONFIG_HOME");
    in.xdgDataHome = env("XDG_DATA_HOME");
    in.home = env("HOME");
    if (in.home.empty())
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
            in.home = pw->pw_dir;
    in.resolvedAppDir = resolved(appDir);
    FileLayout l = chooseFileLayout(appDir, in);
    if (!l.portable) {
        makeFolders(l.settingsDir);
        makeFolders(l.logDir);
    }
    return l;
}
