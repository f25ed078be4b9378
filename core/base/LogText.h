// Writes a two-line error entry to the server log.
#pragma once

#include <string>

#include "platform/Types.h"

// The message is the first text, a line feed, the second text and another line feed.
void gvLogText(HRESULT code, const std::string& first, const std::string& second, const std::string& source,
               WORD category);
