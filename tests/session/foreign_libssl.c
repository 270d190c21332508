/* A libssl.so.3 that is not the client's: put on the library path of a test, it ends any
 * program that loads it, so a client that took its TLS library from the host fails there. */
#include <unistd.h>

__attribute__((constructor)) static void refuse(void) {
  static const char text[] = "a foreign libssl.so.3 was loaded\n";
  (void)!write(2, text, sizeof text - 1);
  _exit(86);
}
