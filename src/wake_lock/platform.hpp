#pragma once

// One held inhibition of idle sleep: logind's `Inhibit("idle", "Quillop", reason, "block")`
// on the system bus (the address of DBUS_SYSTEM_BUS_ADDRESS, else the system's socket).
// logind keeps the inhibition for as long as any copy of the descriptor it answers stays
// open, so a `PlatformImpl` owns that descriptor: creating it takes the inhibition, dropping
// it closes the descriptor and so lets go. The forced switch, the turn monitor and each goal
// turn hold one each; logind counts them apart, and the machine stays awake while any is held.
//
// Each acquire opens a connection of its own for the one call and closes it after the answer:
// the inhibition depends only on the descriptor, and a private connection never takes the
// process down when the bus goes away (GIO's shared system connection would).
//
// Thread-safety: `acquire` blocks on the bus (at most `kInhibitCallTimeout` for the answer)
// and may run on any thread at once; call it on the blocking pool. A value may be moved and
// dropped on any thread.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quillop::wake_lock {

// The kind of sleep held off and the mode, as logind names them.
inline constexpr std::string_view kInhibitWhat = "idle";
inline constexpr std::string_view kInhibitWho = "Quillop";
inline constexpr std::string_view kInhibitMode = "block";

// How long the bus may take to answer one Inhibit call (GIO's own default for a call).
inline constexpr std::chrono::milliseconds kInhibitCallTimeout{25'000};

class PlatformImpl {
 public:
  // Takes one inhibition with `reason` (its NUL characters removed). Fails with GIO's text
  // when there is no system bus or logind refuses, or with a text of ours when the answer
  // carries no descriptor.
  static std::expected<PlatformImpl, std::string> acquire(std::string reason);

  PlatformImpl(PlatformImpl&& other) noexcept;
  PlatformImpl& operator=(PlatformImpl&& other) noexcept;
  PlatformImpl(PlatformImpl const&) = delete;
  PlatformImpl& operator=(PlatformImpl const&) = delete;
  // Closes the descriptor, logging the outcome; never fails towards the caller.
  ~PlatformImpl();

  int descriptor() const { return descriptor_; }
  std::string const& reason() const { return reason_; }

 private:
  PlatformImpl(int descriptor, std::string reason) : descriptor_(descriptor), reason_(std::move(reason)) {}
  void release();

  int descriptor_ = -1;
  std::string reason_;
};

}  // namespace quillop::wake_lock
