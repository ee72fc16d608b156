/* A DNS server that never answers, for names under ".stuck.test": preloaded into a child
 * process, getaddrinfo for such a name announces itself on standard output and then waits
 * forever. Every other name goes to the C library. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <unistd.h>

static int is_stuck(const char* node) {
  static const char suffix[] = ".stuck.test";
  const size_t n = strlen(node);
  const size_t m = sizeof suffix - 1;
  return n >= m && strcmp(node + n - m, suffix) == 0;
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  if (node && is_stuck(node)) {
    static const char line[] = "[fake] resolving without an answer\n";
    (void)!write(1, line, sizeof line - 1);
    for (;;) pause();
  }
  typedef int (*real_getaddrinfo)(const char*, const char*, const struct addrinfo*,
                                  struct addrinfo**);
  const real_getaddrinfo real = (real_getaddrinfo)dlsym(RTLD_NEXT, "getaddrinfo");
  return real(node, service, hints, res);
}
