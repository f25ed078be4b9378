/* Test support, never part of a server: a library that a test preloads into a server
 * process (LD_PRELOAD) to hold or spoil the data the server sends, so that a test can
 * end the server in the middle of a transfer or have it send wrong bytes, at a point
 * it chooses and learns of, without sleeping.
 *
 * It takes the place of send(2). Sends of fewer than 64 KiB (status words, headers,
 * index files) always pass untouched. For larger ones (pieces of file data) it looks
 * into the folder named by CORVANE_TEST_SEND_HOOK (unset: it does nothing):
 *   corrupt  present: the bytes of every large send go out with one byte changed in
 *            their middle (the peer's digest or cipher check must refuse them);
 *   pause    holds a number N: N large sends pass, then the next one takes the file
 *            (renames it to pause.taken, so one send alone stops), writes one byte into
 *            the FIFO "reached" and waits until a byte arrives in the FIFO "go".
 *
 * It also takes the place of accept4(2) and accept(2): each connection the server
 * accepts adds one byte to the file "accepted" in that folder, so that a test can count
 * the connections the server was asked for (a peer's conversations).
 *
 * And it takes the place of EVP_DigestUpdate(3): once the test has made the file
 * "sha1-bytes" in that folder (eight zero bytes), every SHA-1 update the server makes
 * adds its byte count to the 64-bit number in that file (shared, so the test reads it
 * at any time), so that a test can count how often the server digests a file's bytes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kLargeSend = 64 * 1024 };

static atomic_long passed;

static ssize_t real_send(int fd, const void* buf, size_t len, int flags) {
  static ssize_t (*next)(int, const void*, size_t, int);
  if (!next) next = (ssize_t(*)(int, const void*, size_t, int))dlsym(RTLD_NEXT, "send");
  return next(fd, buf, len, flags);
}

static void path_of(char* out, size_t size, const char* dir, const char* name) {
  snprintf(out, size, "%s/%s", dir, name);
}

static void pause_here(const char* dir) {
  char pause[4096], taken[4096], fifo[4096];
  path_of(pause, sizeof pause, dir, "pause");
  path_of(taken, sizeof taken, dir, "pause.taken");
  FILE* f = fopen(pause, "r");
  if (!f) return;
  long first = 0;
  if (fscanf(f, "%ld", &first) != 1) first = 0;
  fclose(f);
  if (atomic_fetch_add(&passed, 1) < first) return;
  if (rename(pause, taken) != 0) return; /* another send took it */
  path_of(fifo, sizeof fifo, dir, "reached");
  int reached = open(fifo, O_WRONLY | O_NONBLOCK);
  if (reached >= 0) {
    char one = 1;
    (void)!write(reached, &one, 1);
    close(reached);
  }
  path_of(fifo, sizeof fifo, dir, "go");
  int go = open(fifo, O_RDONLY);
  if (go >= 0) {
    char one;
    (void)!read(go, &one, 1);
    close(go);
  }
}

ssize_t send(int fd, const void* buf, size_t len, int flags) {
  const char* dir = getenv("CORVANE_TEST_SEND_HOOK");
  if (!dir || len < kLargeSend) return real_send(fd, buf, len, flags);
  pause_here(dir);
  char corrupt[4096];
  path_of(corrupt, sizeof corrupt, dir, "corrupt");
  if (access(corrupt, F_OK) != 0) return real_send(fd, buf, len, flags);
  unsigned char* spoiled = malloc(len);
  if (!spoiled) return real_send(fd, buf, len, flags);
  memcpy(spoiled, buf, len);
  spoiled[len / 2] ^= 0x5a;
  ssize_t sent = real_send(fd, spoiled, len, flags);
  free(spoiled);
  return sent;
}

static void count_accepted(int fd) {
  const char* dir = getenv("CORVANE_TEST_SEND_HOOK");
  if (!dir || fd < 0) return;
  char path[4096];
  path_of(path, sizeof path, dir, "accepted");
  int out = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, "a", 1);
  close(out);
}

int accept4(int fd, struct sockaddr* address, socklen_t* length, int flags) {
  static int (*next)(int, struct sockaddr*, socklen_t*, int);
  if (!next) next = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  const int accepted = next(fd, address, length, flags);
  count_accepted(accepted);
  return accepted;
}

int accept(int fd, struct sockaddr* address, socklen_t* length) {
  static int (*next)(int, struct sockaddr*, socklen_t*);
  if (!next) next = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  const int accepted = next(fd, address, length);
  count_accepted(accepted);
  return accepted;
}

/* The shared counter of SHA-1 bytes, once the test has made its file. */
static _Atomic(int64_t*) sha1_bytes;

static int64_t* sha1_counter(void) {
  int64_t* counter = atomic_load(&sha1_bytes);
  if (counter) return counter;
  const char* dir = getenv("CORVANE_TEST_SEND_HOOK");
  if (!dir) return NULL;
  char path[4096];
  path_of(path, sizeof path, dir, "sha1-bytes");
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return NULL;
  void* mapped = mmap(NULL, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapped == MAP_FAILED) return NULL;
  int64_t* expected = NULL;
  if (!atomic_compare_exchange_strong(&sha1_bytes, &expected, (int64_t*)mapped)) {
    munmap(mapped, sizeof(int64_t));
    return expected;
  }
  return (int64_t*)mapped;
}

int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t count) {
  static int (*next)(EVP_MD_CTX*, const void*, size_t);
  if (!next) next = (int (*)(EVP_MD_CTX*, const void*, size_t))dlsym(RTLD_NEXT, "EVP_DigestUpdate");
  if (count > 0) {
    const EVP_MD* md = EVP_MD_CTX_get0_md(ctx);
    int64_t* counter = md && EVP_MD_get_type(md) == NID_sha1 ? sha1_counter() : NULL;
    if (counter) __atomic_add_fetch(counter, (int64_t)count, __ATOMIC_RELAXED);
  }
  return next(ctx, data, count);
}
