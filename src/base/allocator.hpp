#pragma once
// How this process's allocator treats large buffers.
//
// Thread-safety: call once at process start, before other threads exist.

namespace quillop::base {

// Buffers of a mebibyte or more (an attachment's bytes and its Base64, a large transfer or
// document) are mapped on their own and unmapped when freed. Left to itself, glibc raises its
// mapping threshold to the size of each such buffer freed, so that the next ones come from
// the per-thread arenas, which keep their pages: the resident size would then grow by about
// one buffer per thread that ever held one.
void return_large_buffers_to_the_system();

}  // namespace quillop::base
