/*
 * Converts, checks and compares text, with UTF-8 strings as the common form between UTF-16, code
 * pages, GUIDs and lists of NUL-ended strings. UTF-16 in byte buffers is low byte first, put
 * together by hand so that the machine's own byte order does not matter. ICU does the work that
 * needs Unicode tables, while the ASCII variants and the UTF-8 check are plain loops. The
 * functions keep no state between calls.
 */
#include "platform/Text.h"

#include <unicode/locid.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <cstring>

namespace plat {

// Never fails: ICU puts U+FFFD in place of malformed UTF-8. Use isValidUtf8() first where bad
// input must be told apart.
std::u16string utf8ToUtf16(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<size_t>(u.length()));
}

std::string utf16ToUtf8(std::u16string_view s) {
  // This constructor only refers to the caller's characters, without a copy; `false` says that
  // they need not end with a NUL.
  icu::UnicodeString u(false, reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

// False for control characters, tab and line feed included, and for private, unassigned and broken
// characters. Empty text passes.
bool isPrintableText(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    UChar32 c = s[i];
    if (U16_IS_SURROGATE(c)) {
      // A surrogate must be a lead followed by a trail: D83D DE00 joins into U+1F600, while either
      // half alone fails.
      if (!U16_IS_SURROGATE_LEAD(c) || i + 1 >= s.size() || !U16_IS_TRAIL(s[i + 1])) return false;
      c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      ++i;
    }
    // Besides the categories this refuses U+FFFD, which marks text lost in a conversion, and the
    // noncharacters: U+FDD0 to U+FDEF and the last two of each plane, as 0x1FFFF & 0xFFFE is
    // 0xFFFE.
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_PRIVATE_USE_CHAR || type == U_UNASSIGNED || type == U_SURROGATE ||
        c == 0xFFFD || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
      return false;
  }
  return true;
}

// Counts UTF-16 units without converting. It reads lead bytes only and expects valid UTF-8.
size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE2 >> 4 is 14, so 3 bytes and one unit;
    // 0xF0 >> 3 is 30, so 4 bytes and a surrogate pair.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

std::vector<uint8_t> toUtf16le(std::string_view s, bool withTerminator) {
  // The temporary string behind the view lives until the call has returned.
  return toUtf16le(std::u16string_view(utf8ToUtf16(s)), withTerminator);
}

std::vector<uint8_t> toUtf16le(std::u16string_view u, bool withTerminator) {
  // Filled with zeros, so the terminator is already in place: "A" with one gives 41 00 00 00.
  std::vector<uint8_t> out((u.size() + (withTerminator ? 1 : 0)) * 2, 0);
  for (size_t i = 0; i < u.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(u[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(u[i] >> 8);
  }
  return out;
}

std::string fromUtf16le(const uint8_t* data, size_t bytes) { return utf16ToUtf8(utf16leUnits(data, bytes)); }

// An odd last byte is dropped: 5 bytes give 2 units.
std::u16string utf16leUnits(const uint8_t* data, size_t bytes) {
  std::u16string u(bytes / 2, u'\0');
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return u;
}

// Stops at the first NUL and ignores what follows; without a NUL the whole buffer is text.
std::string fromUtf16leToNul(const uint8_t* data, size_t bytes) {
  std::u16string u = utf16leUnits(data, bytes);
  size_t nul = u.find(u'\0');
  if (nul != std::u16string::npos) u.resize(nul);
  return utf16ToUtf8(u);
}

// Each string ends with a NUL and one more NUL ends the list: {"ab", "c"} takes 6 + 4 + 2 = 12
// bytes. An empty list is just the final NUL.
std::vector<uint8_t> toMultiString(const std::vector<std::string>& list) {
  std::vector<uint8_t> data;
  for (const std::string& text : list) {
    std::vector<uint8_t> entry = toUtf16le(text, true);
    data.insert(data.end(), entry.begin(), entry.end());
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

std::vector<std::string> fromMultiString(const uint8_t* data, size_t bytes) {
  return fromMultiString(std::u16string_view(utf16leUnits(data, bytes)));
}

// An empty string after the first ends the list: "ab", NUL, "c", NUL, NUL gives "ab" and "c". A
// missing final NUL is accepted, and the last string then runs to the end of the input.
std::vector<std::string> fromMultiString(std::u16string_view all) {
  std::vector<std::string> list;
  size_t pos = 0;
  // The first string is taken before the test, so empty input gives a list with one empty string.
  do {
    size_t end = all.find(u'\0', pos);
    if (end == std::u16string_view::npos) end = all.size();
    list.push_back(utf16ToUtf8(all.substr(pos, end - pos)));
    pos = end + 1;
  } while (pos < all.size() && all[pos] != u'\0');
  return list;
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only spell values below 0x80, which take one byte.
    // This is also why the length check further down needs no case for two bytes.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or past U+10FFFF (F5..)
    }
    // The sequence is cut off by the end of the text.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      // Each further byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
      cp = cp << 6 | (t & 0x3F);
    }
    // Refuses values spelled with more bytes than they need, such as E0 80 80, and values past the
    // last code point, such as F4 90 80 80.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF) return false;
    // Surrogates belong to UTF-16 and are not characters of their own.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool asciiIEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// The length is compared first, so a text shorter than the prefix gives false; an empty prefix
// matches any text.
bool asciiStartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && asciiIEquals(s.substr(0, prefix.size()), prefix);
}

// For comparing, not for showing: folding can change the length, as "ß" becomes "ss".
std::string foldCase(std::string_view s) {
  // Plain ASCII needs no trip through ICU.
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return asciiLower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Equal after folding, so "Straße" matches "STRASSE".
bool iequals(std::string_view a, std::string_view b) { return icompare(a, b) == 0; }

// Orders by the bytes of the folded UTF-8, which is code point order and not the sorting of any
// language. The result is exactly -1, 0 or 1.
int icompare(std::string_view a, std::string_view b) {
  std::string fa = foldCase(a), fb = foldCase(b);
  int c = fa.compare(fb);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string toUpper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; under Turkish rules "i"
  // would get a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string toLower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Returns false for an unknown code page or for bytes it cannot convert, and `out` then keeps its
// old value.
bool fromCodePage(std::string_view codePage, std::string_view bytes, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  // ICU wants a NUL-ended name, which a string_view does not promise.
  std::string cp(codePage);
  UConverter* conv = ucnv_open(cp.c_str(), &err);
  if (U_FAILURE(err)) return false;
  // By default ICU would put in a substitute character and go on; with this callback a bad byte
  // becomes an error.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, err);
  // Closed before the result is checked, so that both ways out release it.
  ucnv_close(conv);
  if (U_FAILURE(err)) return false;
  out.clear();
  u.toUTF8String(out);
  return true;
}

// Returns false when the code page is unknown or lacks a character of the text.
bool toCodePage(std::string_view codePage, std::string_view text, std::string& out) {
  UErrorCode err = U_ZERO_ERROR;
  std::string cp(codePage);
  UConverter* conv = ucnv_open(cp.c_str(), &err);
  if (U_FAILURE(err)) return false;
  ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The first pass has no buffer and only measures. ICU reports that as an overflow, so this one
  // error is cleared before the check for real ones.
  int32_t need = u.extract(nullptr, 0, conv, err);
  if (err == U_BUFFER_OVERFLOW_ERROR) err = U_ZERO_ERROR;
  if (U_FAILURE(err)) {
    ucnv_close(conv);
    return false;
  }
  out.assign(static_cast<size_t>(need), '\0');
  // The buffer has exactly the measured size, with no room for ICU's NUL; the warning about that
  // is no failure, since std::string has its own.
  u.extract(out.data(), need, conv, err);
  ucnv_close(conv);
  if (err == U_STRING_NOT_TERMINATED_WARNING) err = U_ZERO_ERROR;
  return U_SUCCESS(err);
}

std::string guidToString(const GUID& g, bool braces, bool upper) {
  char buf[64];
  std::snprintf(
      buf, sizeof buf,
      upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
      g.Data4[7]);
  return braces ? "{" + std::string(buf) + "}" : std::string(buf);
}

// Accepts 36 characters, or 38 with both braces, in either case of letters. `out` is written only
// after the whole text has been checked.
bool guidFromString(std::string_view s, GUID& out) {
  if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  }
  if (s.size() != 36) return false;
  uint8_t b[16];
  size_t bi = 0;
  // Reads two digits at a time. Each group between dashes has an even number of digits, so s[i +
  // 1] stays inside the text.
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = hexDigitValue(s[i]), lo = hexDigitValue(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b[bi++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // The text has the high digits first, so the numbers are built by shifts: "00112233" gives
  // 0x00112233 on any machine.
  out.Data1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  out.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  out.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  std::memcpy(out.Data4, b + 8, 8);
  return true;
}

GUID newGuid() {
  uuid_t u;
  uuid_generate_random(u);
  GUID g;
  // libuuid hands out the bytes in the order of the text form, so they are put together as in
  // guidFromString().
  g.Data1 =
      static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 | static_cast<uint32_t>(u[2]) << 8 | u[3];
  g.Data2 = static_cast<uint16_t>(u[4] << 8 | u[5]);
  g.Data3 = static_cast<uint16_t>(u[6] << 8 | u[7]);
  std::memcpy(g.Data4, u + 8, 8);
  return g;
}

// Splits at line feeds only, so a carriage return stays on its line. A final line feed adds no
// empty line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace plat
