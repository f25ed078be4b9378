// Fuzz target of the check of a peer's first answer (gvRefuseForeignPeer): the first
// four bytes of the input are what the peer answered first, the rest is what it sent
// after them, then it closed. The check either lets a status word through or refuses
// with a text that quotes at most one short line of what came; it never waits on a
// closed peer or reads past what was sent.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CWinSocket.h"
#include "CWinSocketException.h"
#include "FileClient.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "ForeignPeerFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // What fits in the socket's buffer at once; the check reads at most a line of it.
  const size_t rest = std::min<size_t>(size - 4, 4096);
  if (rest > 0 && ::write(pair[1], data + 4, rest) != static_cast<ssize_t>(rest)) fault("socketpair write");
  ::close(pair[1]);
  CWinSocket socket(pair[0]);
  bool textual = true;
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t c = data[i];
    textual = textual && ((c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n' || c == '\t');
  }
  try {
    cvclient::gvRefuseForeignPeer(socket, data);
    if (textual) fault("a textual answer was let through");
  } catch (const CWinSocketException& e) {
    if (!textual) fault("a status word was refused");
    if (e.mhGetCode() != cvclient::kNotThisServer) fault("refused with another code");
    // The fixed words, and at most 120 bytes of the peer's line.
    if (e.mzGetErrorText().size() > 240) fault("the refusal quotes more than a line");
  }
  return 0;
}
