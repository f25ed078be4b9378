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

// True when every character of the text is an assigned, visible or spacing one: well-formed
// UTF-16 (surrogates only in pairs), no control character (U+0000-U+001F, U+007F-U+009F),
// no private-use, unassigned or noncharacter code point, no U+FFFD. The test for names
// that come from files (registry key and value names of a settings backup), where
// anything else is a sign of damage.
bool isPrintableText(std::u16string_view s);

// Number of UTF-16 code units the text has ("characters" in the Windows sense).
size_t utf16Length(std::string_view s);

// True when the bytes are well-formed UTF-8: no overlong forms, no encoded surrogates,
// nothing past U+10FFFF (exactly the texts that survive a trip through UTF-16 unchanged).
bool isValidUtf8(std::string_view s);

// UTF-16LE bytes without terminator <-> text. An odd trailing byte is ignored.
std::vector<uint8_t> toUtf16le(std::string_view s, bool withTerminator = false);
std::vector<uint8_t> toUtf16le(std::u16string_view units, bool withTerminator = false);
std::string fromUtf16le(const uint8_t* data, size_t bytes);
inline std::string fromUtf16le(const std::vector<uint8_t>& b) { return fromUtf16le(b.data(), b.size()); }
// Every code unit of UTF-16LE bytes, NULs included. An odd trailing byte is ignored.
std::u16string utf16leUnits(const uint8_t* data, size_t bytes);
// The text of UTF-16LE data up to its first NUL, or all of it when it has none: the
// reading of REG_SZ data, which may or may not carry its terminator.
std::string fromUtf16leToNul(const uint8_t* data, size_t bytes);
inline std::string fromUtf16leToNul(const std::vector<uint8_t>& b) { return fromUtf16leToNul(b.data(), b.size()); }

// REG_MULTI_SZ data: each text in UTF-16LE with its terminator, then one more NUL.
std::vector<uint8_t> toMultiString(const std::vector<std::string>& list);
// The texts of REG_MULTI_SZ data: the first always, then each up to the empty text that
// ends the list. Data without a final terminator ends at its last unit.
std::vector<std::string> fromMultiString(const uint8_t* data, size_t bytes);
std::vector<std::string> fromMultiString(std::u16string_view units);
inline std::vector<std::string> fromMultiString(const std::vector<uint8_t>& b) {
  return fromMultiString(b.data(), b.size());
}

// ASCII-only letter case, for keywords, options and hexadecimal text, where Unicode
// folding would let other characters match.
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string asciiLower(std::string_view s);
// The entries of a list of lines: each up to its newline; a final newline adds no
// entry, an empty text gives none, and an empty line between two others is an entry.
std::vector<std::string> splitLines(std::string_view text);
std::string asciiUpper(std::string_view s);
bool asciiIEquals(std::string_view a, std::string_view b);
bool asciiStartsWithNoCase(std::string_view s, std::string_view prefix);
// The value of a hexadecimal digit (either case), -1 for any other character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Full Unicode case folding (ICU), used for every case-insensitive name.
std::string foldCase(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// <0, 0, >0 like strcmp, on the folded forms.
int icompare(std::string_view a, std::string_view b);
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);
// Orders names without regard to letter case (for sets and maps of names).
struct CaselessLess {
  bool operator()(std::string_view a, std::string_view b) const { return icompare(a, b) < 0; }
};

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
