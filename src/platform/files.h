// Opening files the station did not make (settings, profiles, the production
// log) by a path the operator chose: never blocking on a FIFO or a device,
// and nothing but a regular file, or a link to one, is accepted.
#pragma once

#include <sys/types.h>

#include <string>

namespace varnel {

// open(2) of `path` with `flags` plus O_NONBLOCK and O_CLOEXEC; O_NONBLOCK is
// cleared again once the file is known to be regular. Returns the descriptor,
// or -1 with errno set (EINVAL when the path names something other than a
// regular file).
int OpenRegularFile(const std::string& path, int flags, mode_t mode = 0666);

}  // namespace varnel
