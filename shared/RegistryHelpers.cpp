#include "RegistryHelpers.h"

#include <cstdio>

#include "platform/Bytes.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace reghelpers {

std::string formatKeyPath(const char* format, const std::vector<FormatArg>& args) {
  std::string out;
  if (!format) return out;
  size_t next = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.push_back(*p);
      continue;
    }
    char conv = *++p;
    if (conv == '\0') break;
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    // Wide-text markers of the old formats ("%ls", "%S") mean the same as %s.
    if (conv == 'l' && (p[1] == 's' || p[1] == 'd' || p[1] == 'u' || p[1] == 'x')) conv = *++p;
    if (conv == 'S') conv = 's';
    if (next >= args.size()) continue;
    const FormatArg& a = args[next++];
    char buf[32];
    switch (conv) {
      case 's':
        out += a.number ? std::to_string(a.value) : a.text;
        break;
      case 'd':
      case 'i':
        out += a.number ? std::to_string(a.value) : a.text;
        break;
      case 'u':
        out += a.number ? std::to_string(static_cast<unsigned long long>(a.value)) : a.text;
        break;
      case 'x':
      case 'X':
        if (a.number) {
          std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(a.value));
          out += buf;
        } else {
          out += a.text;
        }
        break;
      default:
        break;
    }
  }
  return out;
}

bool openKey(CRegKey& key, HKEY parent, REGSAM access, const std::string& path) {
  return key.Open(parent, path, access) == ERROR_SUCCESS;
}

}  // namespace reghelpers

namespace {

[[noreturn]] void fail(HRESULT hr) { throw plat::ComError(hr); }

// Type and size of a value; throws E_ZLC_CANT_READ_REGISTRY when it is missing.
void queryInfo(CRegKey& key, std::string_view name, DWORD& type, DWORD& size) {
  type = REG_NONE;
  size = 0;
  if (RegQueryValueEx(key.m_hKey, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_READ_REGISTRY);
}

std::vector<uint8_t> readBytes(CRegKey& key, std::string_view name, DWORD size, DWORD& type) {
  std::vector<uint8_t> data(size);
  DWORD got = size;
  if (RegQueryValueEx(key.m_hKey, name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_READ_REGISTRY);
  data.resize(got);
  return data;
}

bool enumName(CRegKey& key, DWORD index, std::string& name, bool values) {
  std::string found;
  LONG rc = values ? RegEnumValue(key.m_hKey, index, found, 260) : RegEnumKeyEx(key.m_hKey, index, found, 260);
  if (rc == ERROR_NO_MORE_ITEMS) return false;
  if (rc != ERROR_SUCCESS) fail(E_ZLC_CANT_READ_REGISTRY);
  name = found;
  return true;
}

void setValue(CRegKey& key, std::string_view name, DWORD type, const std::vector<uint8_t>& data) {
  if (RegSetValueEx(key.m_hKey, name, 0, type, data.data(), static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_WRITE_TO_REGISTRY);
}

}  // namespace

void gvOpenKeyPathOrThrow(CRegKey& key, HKEY parent, REGSAM access, const std::string& path) {
  if (!reghelpers::openKey(key, parent, access, path)) fail(E_ZLC_CANT_OPEN_REGISTRY);
}

void gvCreateKeyPath(CRegKey& key, HKEY parent, const std::string& path) {
  if (key.Create(parent, path, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) != ERROR_SUCCESS)
    fail(E_ZLC_CANT_OPEN_REGISTRY);
  key.m_samWOW64 = 0;
}

void gvCloseKey(CRegKey& key) {
  if (key.Close() != ERROR_SUCCESS) fail(E_ZLC_CANT_CLOSE_REGISTRY);
}

bool gbDeleteKeyTree(CRegKey& key, std::string_view subKey) {
  HKEY sub = nullptr;
  if (RegOpenKeyEx(key.m_hKey, subKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | key.m_samWOW64, &sub) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(sub);
  return RegDeleteTree(key.m_hKey, subKey) == ERROR_SUCCESS;
}

bool gvDeleteValue(CRegKey& key, std::string_view name) { return RegDeleteValue(key.m_hKey, name) == ERROR_SUCCESS; }

bool gvEnumSubKey(CRegKey& key, DWORD index, std::string& name) { return enumName(key, index, name, false); }

bool gvEnumValueName(CRegKey& key, DWORD index, std::string& name) { return enumName(key, index, name, true); }

std::string gzQueryString(CRegKey& key, std::string_view name) {
  DWORD type, size;
  queryInfo(key, name, type, size);
  if (type != REG_SZ && type != REG_EXPAND_SZ) fail(E_ZLC_CANT_READ_REGISTRY);
  std::vector<uint8_t> data = readBytes(key, name, size, type);
  if (type != REG_SZ && type != REG_EXPAND_SZ) fail(E_ZLC_CANT_READ_REGISTRY);
  if (data.empty()) return {};
  if (data.size() % 2 != 0 || data[data.size() - 1] != 0 || data[data.size() - 2] != 0) fail(E_ZLC_CANT_READ_REGISTRY);
  return plat::fromUtf16leToNul(data);
}

std::string gzQueryStringOr(CRegKey& key, std::string_view name, std::string_view fallback) {
  try {
    return gzQueryString(key, name);
  } catch (const plat::ComError&) {
    return std::string(fallback);
  }
}

DWORD guiQueryDword(CRegKey& key, std::string_view name) {
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  if (RegQueryValueEx(key.m_hKey, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    fail(E_ZLC_CANT_READ_REGISTRY);
  return value;
}

DWORD guiQueryDwordOr(CRegKey& key, std::string_view name, DWORD fallback) {
  try {
    return guiQueryDword(key, name);
  } catch (const plat::ComError&) {
    return fallback;
  }
}

std::u16string gzQueryMultiString(CRegKey& key, std::string_view name) {
  DWORD type, size;
  queryInfo(key, name, type, size);
  if (type != REG_MULTI_SZ) fail(E_ZLC_CANT_READ_REGISTRY);
  std::vector<uint8_t> data = readBytes(key, name, size, type);
  if (type != REG_MULTI_SZ || data.size() < 2 || data.size() % 2 != 0) fail(E_ZLC_CANT_READ_REGISTRY);
  std::u16string chars = plat::utf16leUnits(data.data(), data.size());
  if (chars.back() != u'\0' || (chars.size() >= 2 && chars[chars.size() - 2] != u'\0')) fail(E_ZLC_CANT_READ_REGISTRY);
  return chars;
}

void gvQueryStringList(CRegKey& key, std::string_view name, StringList& list) {
  const StringList found = plat::fromMultiString(std::u16string_view(gzQueryMultiString(key, name)));
  list.insert(list.end(), found.begin(), found.end());
}

void gvSetString(CRegKey& key, std::string_view name, const char* text) {
  if (!text) fail(E_ZLC_CANT_WRITE_TO_REGISTRY);
  setValue(key, name, REG_SZ, plat::toUtf16le(text, true));
}

void gvSetString(CRegKey& key, std::string_view name, const std::string& text) {
  setValue(key, name, REG_SZ, plat::toUtf16le(text, true));
}

void gvSetDword(CRegKey& key, std::string_view name, DWORD value) {
  std::vector<uint8_t> data(4);
  plat::storeLittleEndian(data.data(), value);
  setValue(key, name, REG_DWORD, data);
}

void gvSetStringList(CRegKey& key, std::string_view name, const StringList& list) {
  for (size_t i = 1; i < list.size(); ++i)
    if (list[i].empty()) fail(E_ZLC_CANT_WRITE_TO_REGISTRY);
  setValue(key, name, REG_MULTI_SZ, plat::toMultiString(list));
}

std::optional<DWORD> goReadMachineDword(const char* keyPath, const char* name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (plat::regGetValue(HKEY_LOCAL_MACHINE, keyPath, name, type, data) != ERROR_SUCCESS || data.size() != 4)
    return std::nullopt;
  if (type == REG_DWORD) return DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
  if (type == REG_DWORD_BIG_ENDIAN)
    return DWORD(data[3]) | DWORD(data[2]) << 8 | DWORD(data[1]) << 16 | DWORD(data[0]) << 24;
  return std::nullopt;
}

namespace {

bool readValue(HKEY key, std::string_view name, DWORD& type, std::vector<uint8_t>& data) {
  type = REG_NONE;
  return key && plat::regGetValue(key, "", name, type, data) == ERROR_SUCCESS;
}

}  // namespace

bool gbQueryValueInfo(HKEY key, std::string_view name, DWORD& type, DWORD& size) {
  DWORD t = REG_NONE, n = 0;
  if (!key || RegQueryValueEx(key, name, nullptr, &t, nullptr, &n) != ERROR_SUCCESS) return false;
  type = t;
  size = n;
  return true;
}

bool gbReadSzValue(HKEY key, std::string_view name, std::string& text) {
  DWORD type;
  std::vector<uint8_t> data;
  if (!readValue(key, name, type, data) || type != REG_SZ) return false;
  text = plat::fromUtf16leToNul(data);
  return true;
}

bool gbReadDwordValue(HKEY key, std::string_view name, DWORD& value) {
  DWORD type;
  std::vector<uint8_t> data;
  if (!readValue(key, name, type, data) || type != REG_DWORD || data.size() < 4) return false;
  value = plat::loadLittleEndian<DWORD>(data.data());
  return true;
}

StringList gzReadMultiSzEntries(HKEY key, std::string_view name) {
  DWORD type;
  std::vector<uint8_t> data;
  StringList entries;
  if (!readValue(key, name, type, data) || type != REG_MULTI_SZ) return entries;
  for (std::string& e : plat::fromMultiString(data))
    if (!e.empty()) entries.push_back(std::move(e));
  return entries;
}
