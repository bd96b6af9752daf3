#include "base/allocator.hpp"

#include <malloc.h>

namespace quillop::base {

void return_large_buffers_to_the_system() {
  // A fixed threshold also turns glibc's adaptive raising off.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace quillop::base
