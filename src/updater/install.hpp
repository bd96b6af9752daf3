#pragma once

// Installing a downloaded package in place of the running tree (`bin/`, `Resources/`): the
// archive is unpacked into a sibling folder, checked, and swapped with the tree by one atomic
// exchange, so the tree on disk is always either the old one or the new one whole. The old
// tree is kept beside it until the next start removes it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quillop::updater {

// Unpacks the gzip-compressed tar at `archive` into `destination`, which must not exist yet.
// Regular files, folders, links and hard links only; an absolute name, a ".." component, a
// hard link out of the tree or anything written through a link is refused, naming the entry.
// On failure `destination` is removed again.
std::expected<void, std::string> extract_package(std::filesystem::path const& archive,
                                                 std::filesystem::path const& destination);

// Installs `archive` in place of the tree at `root`: unpacks it into "<root>.staging-<stamp>",
// requires the regular file `bin/quillop` in it, flushes it to disk, exchanges the two folders
// and renames the old tree to "<root>.old-<stamp>". Any failure leaves `root` as it was.
std::expected<void, std::string> install_package(std::filesystem::path const& archive,
                                                 std::filesystem::path const& root, std::uint64_t stamp);

// Removes what earlier installs left beside `root`: old trees, unfinished staging folders and
// downloads.
// Never follows a link; failures are skipped.
void remove_install_leftovers(std::filesystem::path const& root);

}  // namespace quillop::updater
