// The conversation's log lines that every request handler writes the same way: a text,
// and a failure told by its code's text (and its description).
#include "requests/RequestConversation.h"

#include "ErrorTexts.h"
#include "platform/ResultCodes.h"

void RequestConversation::mvLogText(const std::string& text, const RoutineSite& where) {
  mvLog(E_ZLC_UNKNOWN_ERROR, text, routineName(where), 0);
}

void RequestConversation::mvLogComError(const plat::ComError& error, const RoutineSite& where) {
  std::string text = gzVaultErrorText(error.Error());
  if (error.Error() == E_ZLC_CS_FILE_NOT_FOUND && !error.Description().empty())
    text += "\n\n" + error.Description();
  else if (text.empty())
    text = error.Description();
  mvLog(error.Error(), text, routineName(where), 0);
}

void RequestConversation::mvLogComErrorAndWhy(const plat::ComError& error, const RoutineSite& where) {
  std::string text = gzVaultErrorText(error.Error());
  const std::string description = error.Description();
  if (text.empty())
    text = description;
  else if (!description.empty() && description != text)
    text += "\n\n" + description;
  mvLog(error.Error(), text, routineName(where), 0);
}
