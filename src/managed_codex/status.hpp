#pragma once

// The managed runtime's records in `config.json` and the status view. Every write goes
// through `config_io::with_config_lock` (no backup copy) and reconciles the install state
// with the disk inside the lock, at the moment of writing, so a write made while the disk
// says "installed" always stores the disk's state. The disk, not the file, is the source of
// the install state, except that a stored "downloading" state of this build's version and
// platform is shown while it is fresh and the disk is not "installed".
//
// Everything here blocks on file work (and the status on the tool's status command): call it
// on a blocking worker.

#include "managed_codex/records.hpp"
#include "managed_codex/runner.hpp"

#include <boost/json/fwd.hpp>

#include <expected>
#include <string>

namespace quillop::managed_codex {

// The disk's state when it is "installed" or disagrees with `candidate` on installedVersion,
// platform or usable; else the candidate.
ManagedCodexRuntimeInstallState reconcile_install_state_before_persist(ManagedCodexRuntimeInstallState candidate,
                                                                       runtime::Clock const& clock);

// Stores both records and the provider's verdict ("valid" and the failing statuses replace
// "providerVerifyStatus"."codex-sub" whole; "unknown" and "logging-in" keep it). Every other
// key of the file is kept. Errors: the home's text, the configuration lock's texts.
std::expected<void, std::string> persist_status(ManagedCodexRuntimeInstallState const& install,
                                                ManagedCodexAuthState const& auth, runtime::Clock const& clock);

// The download's progress write: the reconciled install state alone.
std::expected<void, std::string> persist_install_state(ManagedCodexRuntimeInstallState const& install,
                                                       runtime::Clock const& clock);

// Computes the view (disk state or a fresh stored download, the sign-in check), stores it
// and logs one status line. A failed store answers its text and nothing else happens.
std::expected<ManagedCodexStatus, std::string> current_status_blocking(RunContext const& context);

// The view of `install` and `auth` with the managed home and the proven executable.
ManagedCodexStatus status_view(ManagedCodexRuntimeInstallState install, ManagedCodexAuthState auth);

}  // namespace quillop::managed_codex
