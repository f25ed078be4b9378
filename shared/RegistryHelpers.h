// Free functions over an open key holder that turn registry results into the product's
// result codes: an operation succeeds, answers with a truth value, or throws
// plat::ComError carrying E_ZLC_CANT_OPEN_REGISTRY, E_ZLC_CANT_READ_REGISTRY,
// E_ZLC_CANT_CLOSE_REGISTRY or E_ZLC_CANT_WRITE_TO_REGISTRY (with no description).
//
// Key paths are built from a format and arguments. Only %s, %d, %u, %x, %X and %% are
// understood, and the arguments are never read as formats, so a name that holds a
// "%" stays what it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/Types.h"

using StringList = std::vector<std::string>;

namespace reghelpers {
struct FormatArg {
  bool number = false;
  long long value = 0;
  std::string text;
};
template <class T>
FormatArg makeArg(const T& v) {
  FormatArg a;
  if constexpr (std::is_integral_v<T>) {
    a.number = true;
    a.value = static_cast<long long>(v);
  } else {
    a.text = std::string(std::string_view(v));
  }
  return a;
}
std::string formatKeyPath(const char* format, const std::vector<FormatArg>& args);
bool openKey(CRegKey& key, HKEY parent, REGSAM access, const std::string& path);
}  // namespace reghelpers

// Formats a key path the way the helpers below do.
template <class... A>
std::string gzFormatKeyPath(const char* format, const A&... args) {
  return reghelpers::formatKeyPath(format, {reghelpers::makeArg(args)...});
}

// Opens parent\path into the holder; false (and the holder keeps its key) on failure.
// An empty path opens a second handle to the parent itself.
template <class... A>
bool gbOpenKeyF(CRegKey& key, HKEY parent, REGSAM access, const char* format, const A&... args) {
  return reghelpers::openKey(key, parent, access, gzFormatKeyPath(format, args...));
}

void gvOpenKeyPathOrThrow(CRegKey& key, HKEY parent, REGSAM access, const std::string& path);
void gvCreateKeyPath(CRegKey& key, HKEY parent, const std::string& path);

// As gbOpenKeyF; failure throws E_ZLC_CANT_OPEN_REGISTRY.
template <class... A>
void gvOpenKeyFOrThrow(CRegKey& key, HKEY parent, REGSAM access, const char* format, const A&... args) {
  gvOpenKeyPathOrThrow(key, parent, access, gzFormatKeyPath(format, args...));
}

// Creates (or opens) parent\path with read, create-sub-key and set-value access and holds
// it; failure throws E_ZLC_CANT_OPEN_REGISTRY.
template <class... A>
void gvCreateKeyF(CRegKey& key, HKEY parent, const char* format, const A&... args) {
  gvCreateKeyPath(key, parent, gzFormatKeyPath(format, args...));
}

// Closes the held key; the holder is empty afterwards. A failing close throws
// E_ZLC_CANT_CLOSE_REGISTRY.
void gvCloseKey(CRegKey& key);
// Deletes a sub-key of the held key with everything below it.
bool gbDeleteKeyTree(CRegKey& key, std::string_view subKey);
// Deletes a value; false when it could not be deleted (also when it does not exist).
bool gvDeleteValue(CRegKey& key, std::string_view name);
// The name of the sub-key (or value) at an index; false past the last one. Names of 260
// characters or more, and other failures, throw E_ZLC_CANT_READ_REGISTRY.
bool gvEnumSubKey(CRegKey& key, DWORD index, std::string& name);
bool gvEnumValueName(CRegKey& key, DWORD index, std::string& name);

// A REG_SZ or REG_EXPAND_SZ value (unexpanded), up to its first NUL. The stored bytes
// must be an even count ending in a NUL character (or none at all).
std::string gzQueryString(CRegKey& key, std::string_view name);
std::string gzQueryStringOr(CRegKey& key, std::string_view name, std::string_view fallback);
DWORD guiQueryDword(CRegKey& key, std::string_view name);
DWORD guiQueryDwordOr(CRegKey& key, std::string_view name, DWORD fallback);
// A switch or count under HKEY_LOCAL_MACHINE\<keyPath>: only a 4-byte REG_DWORD or
// REG_DWORD_BIG_ENDIAN value counts; anything else (no key, no value, another type or
// size) is none, and the caller takes its default.
std::optional<DWORD> goReadMachineDword(const char* keyPath, const char* name);
// The raw characters of a REG_MULTI_SZ value, NULs included.
std::u16string gzQueryMultiString(CRegKey& key, std::string_view name);
// Appends the entries of a REG_MULTI_SZ value to the list (which is not cleared first).
// The first entry is always taken; the first empty entry after it ends the list.
void gvQueryStringList(CRegKey& key, std::string_view name, StringList& list);

// REG_SZ with its terminator. A null text throws without touching the registry.
void gvSetString(CRegKey& key, std::string_view name, const char* text);
void gvSetString(CRegKey& key, std::string_view name, const std::string& text);
void gvSetDword(CRegKey& key, std::string_view name, DWORD value);
// REG_MULTI_SZ: each entry with its NUL, then one more NUL; an empty list is a single
// NUL. A list with an empty entry after the first cannot be stored (reading would end
// there and lose the entries behind it), so it throws without writing.
void gvSetStringList(CRegKey& key, std::string_view name, const StringList& list);

// Readers over an open key that never throw and leave their output alone when they
// answer false: for a null key, a missing value and a value of another type.
// The type and byte count of a value.
bool gbQueryValueInfo(HKEY key, std::string_view name, DWORD& type, DWORD& size);
// A REG_SZ value (REG_EXPAND_SZ does not count) up to its first NUL, whether or not its
// bytes end with one.
bool gbReadSzValue(HKEY key, std::string_view name, std::string& text);
// A REG_DWORD value of at least four bytes, read from its first four (little-endian).
bool gbReadDwordValue(HKEY key, std::string_view name, DWORD& value);
// The non-empty entries of a REG_MULTI_SZ value, read as plat::fromMultiString reads them;
// none when it cannot be read.
StringList gzReadMultiSzEntries(HKEY key, std::string_view name);
