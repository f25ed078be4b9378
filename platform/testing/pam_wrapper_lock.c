/* Test support, never part of a server: preloaded in front of pam_wrapper into every
 * process that tests run under it (platform/testing/PamWrapper.h).
 *
 * pam_wrapper copies a process's PAM set-up into a folder /tmp/pam.X of its own, X one of
 * 62 letters and digits: it looks at the names one after another (lstat) and makes the
 * first that is free (mkdir), without a lock. Two wrapped processes that start at the
 * same moment can both find one name free and share that folder; the first of them to end
 * removes it, and every later PAM log-in of the other fails with PAM_ABORT ("Critical
 * error - immediate abort"), as a server started by a test then does for the rest of the
 * test. This library makes those choices one at a time across the machine: a process
 * takes an exclusive lock (flock on /tmp/.cv-pam-wrapper.lock) at the wrapper's first look
 * at a /tmp/pam.X name and lets it go when the wrapper has set its folder up (it then sets
 * PAM_WRAPPER_RUNTIME_DIR) or when the process ends. Its stale-folder clean-up runs under
 * the same lock.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kLock[] = "/tmp/.cv-pam-wrapper.lock";
static int lockFd = -1;

/* A name the wrapper tries: "/tmp/pam." and one character. */
static int wrapperFolder(const char* path) {
  return path && strncmp(path, "/tmp/pam.", 9) == 0 && path[9] != '\0' && path[10] == '\0';
}

static void take(void) {
  if (lockFd >= 0) return;
  /* Opened for reading: any account may lock a file another made (flock needs no write
   * access), and an existing file is opened without O_CREAT, which protected_regular may
   * refuse for another account's file in /tmp. */
  int fd = open(kLock, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    const mode_t mask = umask(0);
    fd = open(kLock, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    umask(mask);
  }
  if (fd < 0) return; /* no lock to be had: the wrapper runs as it would without it */
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  lockFd = fd;
}

static void release(void) {
  if (lockFd < 0) return;
  flock(lockFd, LOCK_UN);
  close(lockFd);
  lockFd = -1;
}

int lstat(const char* path, struct stat* st) {
  static int (*next)(const char*, struct stat*);
  if (!next) next = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  if (wrapperFolder(path)) take();
  return next(path, st);
}

int setenv(const char* name, const char* value, int overwrite) {
  static int (*next)(const char*, const char*, int);
  if (!next) next = (int (*)(const char*, const char*, int))dlsym(RTLD_NEXT, "setenv");
  const int rc = next(name, value, overwrite);
  if (name && strcmp(name, "PAM_WRAPPER_RUNTIME_DIR") == 0) release();
  return rc;
}
