// Opening files the station did not make (settings, profiles, the production
// log) by a path the operator chose: never blocking on a FIFO or a device,
// and nothing but a regular file, or a link to one, is accepted. Writes go
// through a link only to a file of the station's own user, never as root:
// a link planted by someone else must not make it write into their file or
// into one of the system's.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnel {

// Reasons a write is refused, as the message area shows them after the path.
inline constexpr const char* kLinkToOtherUser = "a link to a file of another user";
inline constexpr const char* kLinkAsRoot = "a link, not followed as root";

// open(2) of `path` with `flags` plus O_NONBLOCK and O_CLOEXEC; O_NONBLOCK is
// cleared again once the file is known to be regular. Returns the descriptor,
// or -1 with errno set (EINVAL when the path names something other than a
// regular file). For reading; writes go through OpenFileForWriting.
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0666);

// As OpenRegularFile, for writing (`flags` holds O_WRONLY or O_RDWR, and
// O_CREAT when a missing file is to be made with `mode`, less the umask).
// A link at `path` is followed only by a user other than root and only to a
// file of that user (or to no file yet, which is then made); a file without
// any write bit is refused also for root, who could write it all the same.
// A file it makes in a shared folder (see ShareWithFolder) gets group read
// and write. Returns -1 with errno set on failure; `why` then holds the
// reason to show when it is one of the link reasons above, else is emptied.
int OpenFileForWriting(const std::string& path, int flags, mode_t mode, std::string& why);

// Why `path` may not be replaced through the link it is, or empty when it is
// no link or one that may be followed (see OpenFileForWriting). On success
// `target` is the file to replace: the link's resolved target, or `path`
// itself when it is no link or a link to no file yet.
std::string LinkRefusal(const std::string& path, std::string& target);

// A file just made by this process in a folder that operators share (a
// group-writable folder with the set-group-ID bit, whose group new files
// take) gets group read and write, which the umask would mostly have taken
// away: otherwise the next operator could neither read nor append to it.
// Elsewhere the file keeps the mode it was made with.
void ShareWithFolder(int fd, const std::string& path);

}  // namespace varnel
