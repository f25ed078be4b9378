// The directory commands of the control connection (DirectoryCommands.h).
#include "control/DirectoryCommands.h"

#include <set>

#include "ControlArguments.h"
#include "base/UserInterface.h"
#include "control/NamesNotKnown.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "schedule/DirectorySyncService.h"

// The id starts at 0 and is written to the reply whether or not the run succeeds; the outcome
// itself travels as the return value.
HRESULT DirectoryCommands::ghRunSyncNow(ControlConversation&, int32_t, Blob& args, Blob& reply) {
  const auto a = controlargs::gDecode<controlargs::DirectorySync>(args);
  int32_t id = 0;
  const HRESULT hr = ghRunDirectorySyncNow(a.requesterId, a.syncNumber, a.vault, id);
  reply << id;
  return hr;
}

// The S_OK goes back only after the wait has returned, and it carries nothing about how the
// awaited run ended.
HRESULT DirectoryCommands::ghSyncStarted(ControlConversation&, int32_t, Blob& args, Blob&) {
  const auto a = controlargs::gDecode<controlargs::SyncStarted>(args);
  gvWaitForDirectorySyncOf(a.serverId, a.syncNumber, a.vault);
  return S_OK;
}

HRESULT DirectoryCommands::ghGetNonExistingGroups(ControlConversation&, int32_t, Blob& args, Blob& reply) {
  const auto [kind, text, namesText] = controlargs::gDecode<controlargs::NamesNotKnown>(args);
  std::set<std::string, plat::CaselessLess> names;
  size_t start = 0;
  // An empty piece is skipped, and the last name needs no newline: "A\n\nB" gives A, then nothing
  // at start 2, then B, and start 5 ends the loop.
  while (start <= namesText.size()) {
    size_t end = namesText.find('\n', start);
    if (end == std::string::npos) end = namesText.size();
    if (end > start) names.insert(namesText.substr(start, end - start));
    start = end + 1;
  }
  try {
    // The check needs a case-sensitive set, so it gets a copy. Names differing only in case have
    // already merged into the first spelling, which the lookup below finds again unchanged.
    std::set<std::string> remaining(names.begin(), names.end());
    // Kind 0 asks about groups, any other value about users.
    gvGetGroupsOrUsersNotExist(remaining, text, kind == 0);
    std::string answer;
    for (const std::string& name : names)
      if (remaining.count(name)) answer += name + "\n";
    reply << asBstr(answer);
  } catch (const plat::ComError& e) {
    gpoGetUserInterface()->mvLogError(e.Error(), e.Description(), "SCConnection::mhGetNonExistingGroups",
                                      kCatServerControl);
    return e.Error();
  }
  return S_OK;
}
