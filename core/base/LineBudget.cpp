/*
 * Decides whether a socket failure gets a log line; codes of departed clients draw on one shared
 * budget and may be refused.
 */
#include "base/LineBudget.h"

#include "PeerWait.h"

namespace {

bool isPeerGone(HRESULT code) {
  return code == E_ZLC_SOCKET_CLOSED || code == E_ZLC_SOCKET_CANT_RECEIVE || code == E_ZLC_SOCKET_CANT_SEND ||
         code == E_ZLC_SOCKET_RECEIVE_TIMEOUT || code == E_ZLC_SOCKET_SEND_TIMEOUT;
}

LineBudget peerGoneLines;

}  // namespace

bool gbTakeSocketFailureLine(HRESULT code, std::string& note) {
  note.clear();
  if (gbClosedToMakeRoom()) return false;
  uint64_t left = 0;
  // Other codes skip the budget, so `left` stays 0 and the note empty.
  if (isPeerGone(code) && !peerGoneLines.mbTake(left)) return false;
  if (left > 0)
    note = "(" + std::to_string(left) +
           " earlier failures of conversations whose clients went away were not logged one by one.)";
  return true;
}
