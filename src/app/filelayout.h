// Where the settings file and the production log live. Beside the executable
// for a copy run from its build or unpacked folder (the portable layout);
// in the user's XDG folders for a program installed under a system prefix,
// whoever runs it: root too, who could write into /usr/bin but must not.
#pragma once

#include <string>

struct FileLayoutInputs {
    bool appDirWritable = false;  // the folder and the files already in it
    bool portableMarker = false;  // a file named "portable" beside the executable
    std::string resolvedAppDir;   // appDir with links resolved, for the prefix; empty: appDir
    std::string xdgConfigHome;    // environment values; empty when unset
    std::string xdgDataHome;
    std::string home;
};

struct FileLayout {
    bool portable = true;
    std::string settingsPath;
    std::string logPath;
    std::string settingsDir;  // folder of settingsPath, ending in '/'
    std::string logDir;       // folder of logPath, ending in '/'
};

// Whether a folder (ending in '/') lies under /usr, /usr/local or /opt,
// where installed programs live.
bool underSystemPrefix(const std::string& dir);

// Pure: appDir ends in '/'. Portable when the folder may be written and is
// either outside the system prefixes or marked portable. XDG values that are
// not absolute paths are ignored, as the XDG rules say; without a usable HOME
// either, the portable layout is all that is left.
FileLayout chooseFileLayout(const std::string& appDir, const FileLayoutInputs& in);

// The layout for this process: checks appDir with access(W_OK), resolves
// its links, looks for the marker, reads the environment, and creates the
// XDG folders when they are used.
FileLayout currentFileLayout(const std::string& appDir);
