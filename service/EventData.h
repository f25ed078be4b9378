// The parts of one log entry of the service program: the binary data of an event-log
// entry, the console header line, and the names of the message categories.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/Types.h"

// Binary data of an event-log entry, little-endian: int32 result code, int32 byte length L
// of the source text in UTF-16, then the source text in UTF-16LE without terminator
// (L = 0 and nothing after it when there is no source). A control command reads this
// layout back, so it never changes.
std::vector<uint8_t> gvBuildEventData(HRESULT code, const std::string& source);

// The first console line of an entry: "YYYY-MM-DD HH:MM:SS [0x<code>]" (ISO 8601 local
// time, which reads the same in every locale and sorts), the code in upper-case
// hexadecimal without leading zeros, then " (<source>)" when there is a source.
std::string gzConsoleHeader(const std::tm& localTime, HRESULT code, const std::string& source);

// Number of named message categories (1 to 11); category 0 has no name.
inline constexpr WORD kCategoryCount = 11;
// The name of a category of the program's message table; empty for 0 and unknown ones.
const char* gzCategoryName(WORD category);
