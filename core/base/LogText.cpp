/*
 * Builds a two-part message and reports it through the user interface's error log.
 */
#include "base/LogText.h"

#include "base/UserInterface.h"

void gvLogText(HRESULT code, const std::string& first, const std::string& second, const std::string& source,
               WORD category) {
  gpoGetUserInterface()->mvLogError(code, first + "\n" + second + "\n", source, category);
}
