// Where the settings file and the production log live. Beside the executable
// when the operator may write there (a copy run from its build or unpacked
// folder: the portable layout); otherwise in the user's XDG folders, as for a
// program installed into a system folder.
#pragma once

#include <string>

struct FileLayoutInputs {
    bool appDirWritable = false;  // the folder and the files already in it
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

// Pure: appDir ends in '/'. XDG values that are not absolute paths are
// ignored, as the XDG rules say; without a usable HOME either, the portable
// layout is all that is left.
FileLayout chooseFileLayout(const std::string& appDir, const FileLayoutInputs& in);

// The layout for this process: checks appDir with access(W_OK), reads the
// environment, and creates the XDG folders when they are used.
FileLayout currentFileLayout(const std::string& appDir);
