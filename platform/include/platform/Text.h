// Text codec: UTF-8 inside the code, UTF-16LE where bytes are fixed.
// Case-insensitive comparison and folding go through ICU, here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

namespace plat {

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD; the conversions never throw.
std::u16string utf8ToUtf16(std::string_view s);
std::string utf16ToUtf8(std::u16string_view s);

// Number of UTF-16 code units the text has ("characters" in the Windows sense).
size_t utf16Length(std::string_view s);

// UTF-16LE bytes without terminator <-> text. An odd trailing byte is ignored.
std::vector<uint8_t> toUtf16le(std::string_view s, bool withTerminator = false);
std::string fromUtf16le(const uint8_t* data, size_t bytes);
inline std::string fromUtf16le(const std::vector<uint8_t>& b) { return fromUtf16le(b.data(), b.size()); }

// Full Unicode case folding (ICU), used for every case-insensitive name.
std::string foldCase(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// <0, 0, >0 like strcmp, on the folded forms.
int icompare(std::string_view a, std::string_view b);
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// Code-page conversion through ICU converters ("windows-1252", "ISO-8859-1", "UTF-16LE", ...).
// Returns false when the converter is unknown or the input cannot be converted.
bool fromCodePage(std::string_view codePage, std::string_view bytes, std::string& out);
bool toCodePage(std::string_view codePage, std::string_view text, std::string& out);

// GUID text in registry form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (upper case),
// and the bare lower-case form "xxxxxxxx-..." that names secrets.
std::string guidToString(const GUID& g, bool braces = true, bool upper = true);
// Accepts the braced and the bare form, any letter case. False on anything else.
bool guidFromString(std::string_view s, GUID& out);
GUID newGuid();
}  // namespace plat
