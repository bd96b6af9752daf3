#pragma once

// The links that make the user's skills and command files appear inside a workspace:
// `.claude/skills/<name>` for every folder of the data folder's `skills` that holds a
// `SKILL.md`, and `.claude/commands/<file>.md` for every command file of its `commands`.
// Each link holds the absolute per-user path built from the home folder. Every run rebuilds
// the links from the per-user folders: missing ones are made, wrong ones replaced, links to
// per-user entries that no longer qualify removed; the user's own folders and files, and
// links pointing anywhere else, are left alone.
//
// The workspace side is reached only through folders opened without following links:
// `.claude` and both link folders must be real folders (a linked `.claude` would send the
// links, and their removal, somewhere else), links are made with `symlinkat` and removed
// with `unlinkat` in the opened folder, and nothing ever deletes a folder or follows a link
// found there. Existing links are judged by the text `readlink` gives, never by what they
// lead to.
//
// No lock: two runs for one workspace may race to make the same link, and the loser logs
// that at debug level. Every function blocks on file work; run it on the blocking pool.

#include <expected>
#include <filesystem>
#include <set>
#include <string>

namespace quillop::skills::skill_sync {

// `sync_workspace_skills_with_home` with the home folder of the environment; fails with
// "home dir unavailable" when none is known.
std::expected<void, std::string> sync_workspace_skills(std::filesystem::path const& workspace);

// Refreshes both kinds of links of `workspace` against `home / ".quillop"`. Fails only with
// "workspace {workspace} is not a directory" (links followed); every other trouble is logged
// ("[skill-sync] mkdir {folder} failed: {error}" when `.claude` or a link folder cannot be
// made or is not a real folder: that half is skipped) or silent.
std::expected<void, std::string> sync_workspace_skills_with_home(std::filesystem::path const& workspace,
                                                                 std::filesystem::path const& home);

// Removes the links of the open folder `link_folder` (whose path is `link_folder_path`) that
// point inside `per_user_folder` (a relative target read against the link folder, compared
// by components) and whose names are not in `keep`. Entries that are not links stay.
void cleanup_dangling_symlinks(int link_folder, std::filesystem::path const& link_folder_path,
                               std::filesystem::path const& per_user_folder, std::set<std::string> const& keep);

// Removes the entry `name` of the open folder `folder` when it is anything but a folder; a
// folder (say one swapped in for a link meanwhile) is refused with its system error and
// keeps its contents.
std::expected<void, std::error_code> remove_link_at(int folder, std::string const& name);

}  // namespace quillop::skills::skill_sync
