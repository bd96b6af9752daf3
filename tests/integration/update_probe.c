/* A stand-in for a newer build in the update tests: it only waits for a signal, so a test
   can see which file the restarted process runs. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
