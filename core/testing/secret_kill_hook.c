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
 * It takes the place of unlink(2) too, for the deletion of an entry (a name without
 * ".tmp."), as a removal of users or of a vault deletes their passwords once the values
 * that named them are gone:
 *   secret-removing before the first deletion: every entry the removal takes is there;
 *   secret-removed  after the first deletion: the others are there.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int real_unlink(const char* path) {
  static int (*next)(const char*);
  if (!next) next = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  return next(path);
}

static int real_rename(const char* from, const char* to) {
  static int (*next)(const char*, const char*);
  if (!next) next = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return next(from, to);
}

/* The point the test armed, taken (the file renamed), or 0 when none is armed or the
 * armed one is not of the caller's kind (`fits`). */
static int is_write_point(const char* point) {
  return strcmp(point, "secret-written") == 0 || strcmp(point, "secret-stored") == 0;
}
static int is_removal_point(const char* point) {
  return strcmp(point, "secret-removing") == 0 || strcmp(point, "secret-removed") == 0;
}

static int take_point(int (*fits)(const char*), char* point, size_t size) {
  const char* armed = getenv("CORVANE_TEST_SECRET_KILL");
  if (!armed || !*armed) return 0;
  FILE* f = fopen(armed, "r");
  if (!f) return 0;
  if (!fgets(point, (int)size, f)) point[0] = '\0';
  fclose(f);
  point[strcspn(point, "\n")] = '\0';
  char taken[4096];
  snprintf(taken, sizeof taken, "%s.taken", armed);
  /* Only the points of the caller's kind take the file: a rename leaves an unlink's
   * point armed, and the other way round. */
  return fits(point) && real_rename(armed, taken) == 0;
}

int rename(const char* from, const char* to) {
  char point[64];
  if (!from || !to || !strstr(to, "/secrets/") || !strstr(from, ".tmp.") ||
      !take_point(is_write_point, point, sizeof point))
    return real_rename(from, to);
  if (strcmp(point, "secret-written") == 0) raise(SIGKILL);
  const int result = real_rename(from, to);
  if (strcmp(point, "secret-stored") == 0) raise(SIGKILL);
  return result;
}

int unlink(const char* path) {
  char point[64];
  if (!strstr(path, "/secrets/") || strstr(path, ".tmp.") || !take_point(is_removal_point, point, sizeof point))
    return real_unlink(path);
  if (strcmp(point, "secret-removing") == 0) raise(SIGKILL);
  const int result = real_unlink(path);
  if (strcmp(point, "secret-removed") == 0) raise(SIGKILL);
  return result;
}
