#pragma once
// The one way this tree replaces a small file of its own state (keys,
// tokens, settings, saved subdomains, process ids): readers see the old
// file or the new one, never a part, and a crash at any moment leaves one
// of the two on disk. One file per platform (posix_private_file.cpp,
// win_private_file.cpp).
//
// How: the data goes to a new temporary file beside the target, created
// exclusively under a name of its own (so neither a leftover from a crash
// nor a name planted by someone else is ever opened or followed), is
// flushed to the disk, and is renamed over the target; on POSIX systems the
// folder is flushed as well, so the rename itself survives a power cut.
// When any step fails the temporary file is removed and the target is left
// as it was. A target that is a symbolic link is replaced by the new file;
// the file the link pointed to is never written.
//
// The folder must exist: each caller makes its own, with its own mode.
// Paths are UTF-8 on every system. Any thread; concurrent writers of one
// target each rename a whole file, and the last rename wins.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pelora::base {

// Permission bits for the new file on POSIX systems, narrowed by the
// process umask. On Windows the file takes the folder's inherited access
// list (in the user's profile: the user's alone), so mode has no effect.
using FileMode = uint32_t;
inline constexpr FileMode kPrivateFileMode = 0600;

// Writes data to path as described above. The error names the step that
// failed; after a "sync folder" error the new content is already in place.
Status WriteFileAtomic(const std::string& path, std::string_view data,
                       FileMode mode = kPrivateFileMode);

// For the two platform files: "<path>.tmp-<12 random hex digits>", a name
// no earlier or concurrent write of the same target will have chosen.
Result<std::string> TempPathBeside(const std::string& path);

}  // namespace pelora::base
