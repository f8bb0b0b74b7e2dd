#pragma once
// Opening files below a store root without ever following a symbolic link.
//
// A link planted in any directory of a store (a bucket or a file directory
// replaced by a link) would otherwise carry page writes out of the root,
// where no quota counts them and restore never sees them. Every path a
// store touches is therefore resolved from the root's descriptor, one
// relative path ("<bucket>/<file id>/<name>", no "." or ".." component):
// openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, where the
// kernel lacks openat2, an O_NOFOLLOW walk one component at a time. A link
// anywhere on the way fails with ELOOP (a non-directory with ENOTDIR).
// Blocking calls: run them on the blocking pool.

#include <linux/openat2.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace korvane::cache {

inline constexpr std::uint64_t kResolveBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// openat(dirfd, rel, flags | O_CLOEXEC, mode) with no link followed and
// nothing outside `dirfd` reached: a descriptor, or -1 with errno set.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The same by walking one component at a time (what open_beneath falls back
// to without openat2); tests compare the two.
int open_beneath_by_walk(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// Opens the directory `rel` below `dirfd`, creating each missing component
// (mode `dir_mode`) on the way; a link or a file in the way fails (ELOOP,
// ENOTDIR). A descriptor, or -1 with errno set.
int open_dirs_beneath(int dirfd, std::string_view rel, mode_t dir_mode);

}  // namespace korvane::cache
