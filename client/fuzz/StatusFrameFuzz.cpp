// Fuzz target of the words and status frames a server sends while it prepares a file
// request, as the fetch client of replication reads them (giReadInitWord: keep-waiting
// words, progress words with their status frame; giReadStatusWord): the input is what
// the peer sent on the control socket, then it closed. Read in a replicated vault and
// not, with a progress callback that lets the request go on and one that cancels.
//   - A failure is a CWinSocketException pointer with the code of a closed peer, a bad
//     frame or a peer that is not a server of ours.
//   - The word returned is never a keep-waiting or a progress word.
//   - Every status frame handed on, and outside a replicated vault no keep-waiting word,
//     reached the callback; each was answered with one word, 0 or the cancel word as the
//     callback asked, and nothing else was written.
//   - A frame's item name is no longer than the input could hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "BufferSocket.h"
#include "CWinSocketException.h"
#include "FileClient.h"
#include "InfoHeader.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "StatusFrameFuzz: %s\n", what);
  std::abort();
}

// Runs the read; false when it failed with one of the documented codes.
template <class F>
bool reads(F&& f) {
  try {
    f();
    return true;
  } catch (const CWinSocketException& e) {
    const HRESULT code = e.mhGetCode();
    if (code != E_ZLC_SOCKET_CLOSED && code != E_INVALIDARG && code != E_KESH_PROGRAM_VERSION_MISMATCH &&
        code != cvclient::kNotThisServer)
      fault("unexpected failure code");
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int mode = 0; mode < 4; ++mode) {
    const bool replicated = (mode & 1) != 0;
    const bool cancelling = (mode & 2) != 0;
    BufferSocket socket(data, size);
    size_t frames = 0, waits = 0;
    const cvclient::FileClient::Progress progress = [&](const InfoHeader* info) {
      if (info) {
        ++frames;
        if (info->itemName.size() > size * 3 / 2) fault("an item name longer than the input could hold");
      } else {
        ++waits;
        if (!replicated) fault("a keep-waiting word handed on outside a replicated vault");
      }
      return cancelling;
    };
    int32_t word = 0;
    if (reads([&] { word = cvclient::giReadInitWord(socket, 5, replicated, progress); }) &&
        (word == cvclient::kWaitWord || word == cvclient::kProgressWord))
      fault("a keep-waiting or progress word returned as the step's word");
    if (socket.written.size() != 4 * (frames + waits)) fault("answers that do not match the frames and waits");
    for (size_t at = 0; at < socket.written.size(); at += 4) {
      const int32_t answer = plat::loadLittleEndian<int32_t>(socket.written.data() + at);
      if (answer != (cancelling ? cvclient::kCancelWord : 0)) fault("an answer other than the callback asked");
    }
  }
  BufferSocket socket(data, size);
  int32_t word = 0;
  if (reads([&] { word = cvclient::giReadStatusWord(socket, 5); }) && word == cvclient::kWaitWord)
    fault("a keep-waiting word returned as a status word");
  if (!socket.written.empty()) fault("the status word's reader wrote to the peer");
  return 0;
}
