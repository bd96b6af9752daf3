#pragma once

// Resolution beneath a folder held open: a name checked to lie inside a tree is also used
// inside it, whatever is renamed or linked while the caller works.
//
// The caller opens the tree's root once (`open_root`) and resolves every path below it from
// that descriptor (`open_beneath`). Symbolic links on the way are followed only while they
// stay beneath the root (an absolute one too, when it names a place beneath the root's real
// location); ".." never climbs above it; a link whose target leaves the root and the
// kernel's descriptor links (/proc/<pid>/fd/...) end the resolution with
// `errc::cross_device_link` (EXDEV). The kernel does this in one call (`openat2` with
// `RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS`); where it lacks that call, or refuses an
// absolute link, a walk of one `openat(O_NOFOLLOW)` per component that reads each link itself
// answers.
//
// What the caller then does acts on the descriptors resolved, never on the name again: `*at`
// calls on a held parent folder and its bare entry name (`open_parent_beneath`), reads and
// `fstat` on an opened file. Where an interface takes only a path, `path_through` names an
// entry through the held folder's descriptor, which the kernel resolves to that very folder.
//
// Every function blocks briefly on file-system calls, keeps no state but whether the kernel
// offers `openat2`, and may be called from any thread.

#include "fs/unique_fd.hpp"

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quillop::fs {

// The folder at `path` (links followed) as a root to resolve beneath: an `O_PATH` descriptor,
// close-on-exec. `not_a_directory` for anything but a folder.
std::expected<UniqueFd, std::error_code> open_root(std::filesystem::path const& path);

// Opens `relative` beneath the folder `root` with the `openat` `flags` (and `mode` for
// `O_CREAT`); `O_CLOEXEC` is always added, and `O_NOFOLLOW` in `flags` refuses a link at the
// last component as `openat` does (with `O_PATH` it opens the link itself). An empty text or
// "." opens `root` itself. Fails with the system's error: `cross_device_link` for a path or a
// link that would leave `root`, `too_many_symbolic_link_levels` for a refused last link or a
// loop, `no_such_file_or_directory`, `not_a_directory`, and so on.
// Requires: `relative` is not absolute (an absolute text fails with `cross_device_link`).
std::expected<UniqueFd, std::error_code> open_beneath(int root, std::string_view relative, int flags,
                                                      mode_t mode = 0);

// The same through the component walk alone, whatever the kernel offers: what `open_beneath`
// falls back to, named so that its tests run both.
std::expected<UniqueFd, std::error_code> open_beneath_by_walk(int root, std::string_view relative, int flags,
                                                              mode_t mode = 0);

// An entry named by the folder that holds it (opened beneath a root) and its bare name.
struct HeldEntry {
  UniqueFd folder;  // `O_PATH | O_DIRECTORY`
  std::string name;  // one component, never "", "." or ".."
};

// The folder holding the last component of `relative`, opened beneath `root` (links on the
// way resolved as `open_beneath` does), and that component, which is not looked at: it may
// not exist, and a link there is the caller's to treat. `invalid_argument` when `relative`
// has no last name (empty, ".", "..", or ending in one of those); otherwise `open_beneath`'s
// errors for the folder.
std::expected<HeldEntry, std::error_code> open_parent_beneath(int root, std::string_view relative);

// "/proc/self/fd/<folder>" and, when `name` is given, "/<name>": a path that reaches the very
// folder `folder` is open on (also after it was renamed or a link was put in its place), for
// an interface that takes only a path. Valid while `folder` stays open.
std::filesystem::path path_through(int folder, std::string_view name = {});

// The file `fd` is open on (an `O_PATH` descriptor, say), opened anew with the `open` `flags`
// (close-on-exec and no controlling terminal added) through its descriptor link: the same
// file, whatever its name leads to now. The caller checks its kind by `fstat` of `fd` first,
// so that a pipe or a device is never opened.
std::expected<UniqueFd, std::error_code> reopen(int fd, int flags);

// Where the descriptor `fd` lies now, as the kernel names it.
std::expected<std::filesystem::path, std::error_code> real_path_of(int fd);

// Removes the entry `name` of the folder `folder`: a folder with everything in it, anything
// else (a link included) by itself. The walk opens every folder through its parent's
// descriptor without following a link, so a link met anywhere, or swapped in meanwhile, is
// removed as a link and its target left alone. A missing entry is `no_such_file_or_directory`;
// the first other failure ends the removal and leaves what was not yet removed.
std::expected<void, std::error_code> remove_tree_at(int folder, char const* name);

}  // namespace quillop::fs
