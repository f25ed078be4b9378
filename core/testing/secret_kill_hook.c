/* Test support, never part of a server: a library that a test preloads into a server
 * process (LD_PRELOAD) to end it with SIGKILL at a named point of a write into the
 * machine's secret store, so that the test finds on disk what a kill there leaves.
 *
 * It takes the place of rename(2). The secret store writes an entry into a temporary file
 * "<store>/secrets/<name>.tmp.XXXXXX" and renames it to "<store>/secrets/<name>"; the
 * value that names the entry is written after that. When the file that
 * CORVANE_TEST_SECRET_KILL names (unset: it does nothing) holds a point's name, the next
 * such rename takes the file (renames it to "<file>.taken", so one write alone is cut)
 * and the process ends there with SIGKILL:
 *   secret-written  before the rename: the sealed bytes are in the temporary file only;
 *   secret-stored   after the rename: the entry is in place, nothing names it yet.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int real_rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (!next) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

/* The point the test armed, taken (the file renamed), or 0 when none is armed. */
static int take_point(char* point, size_t size) {
  const char* armed = getenv("CORVANE_TEST_SECRET_KILL");
  if (!armed || !*armed) return 0;
  FILE* f = fopen(armed, "r");
  if (!f) return 0;
  if (!fgets(point, (int)size, f)) point[0] = '\0';
  fclose(f);
  point[strcspn(point, "\n")] = '\0';
  char taken[4096];
  snprintf(taken, sizeof taken, "%s.taken", armed);
  return point[0] != '\0' && real_rename(armed, taken) == 0;
}

int rename(const char* from, const char* to) {
  char point[64];
  if (!from || !to || !strstr(to, "/secrets/") || !strstr(from, ".tmp.") || !take_point(point, sizeof point))
    return real_rename(from, to);
  if (strcmp(point, "secret-written") == 0) raise(SIGKILL);
  const int result = real_rename(from, to);
  if (strcmp(point, "secret-stored") == 0) raise(SIGKILL);
  return result;
}
