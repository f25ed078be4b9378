/* A PAM module for tests that uses a deep stack, as some real modules do (pam_cap with
 * a supplementary group, modules that keep large buffers on the stack): its auth and
 * account steps write into 1 MiB of a local array and then leave the decision to the
 * modules after it (PAM_IGNORE). On a thread with less stack than that it overflows
 * and the process ends with SIGSEGV; on an ordinary thread it passes unnoticed.
 *
 * The array is written from its top down, one write per 256 bytes, so the first write
 * past the end of a small stack lands in the stack's guard page (a fault at once)
 * rather than in whatever memory lies further below. */
#include <security/pam_modules.h>

#include <stddef.h>

#define DEEP_BYTES (1024 * 1024)

static int deepStep(void) {
  volatile char frame[DEEP_BYTES];
  for (size_t at = DEEP_BYTES; at >= 256; at -= 256) {
    frame[at - 1] = (char)(at >> 8);
    if (frame[at - 1] != (char)(at >> 8)) return PAM_SYSTEM_ERR;
  }
  return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* handle, int flags, int argc, const char** argv) { return deepStep(); }

PAM_EXTERN int pam_sm_setcred(pam_handle_t* handle, int flags, int argc, const char** argv) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* handle, int flags, int argc, const char** argv) { return deepStep(); }
