#include "Registry.h"

#include "platform/Text.h"

namespace {

std::u16string toChars(const std::vector<uint8_t>& b) {
  std::u16string s(b.size() / 2, u'\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return s;
}

}  // namespace

bool Registry::mbOpenKey(const char* subKey, REGSAM access, bool create) {
  HKEY temp = nullptr;
  LONG rc;
  if (create && subKey)
    rc = RegCreateKeyEx(hKey, subKey, 0, "", REG_OPTION_NON_VOLATILE, access, nullptr, &temp, nullptr);
  else
    rc = RegOpenKeyEx(hKey, subKey ? subKey : "", 0, access, &temp);
  if (rc != ERROR_SUCCESS) return false;
  lastResult = hKey ? RegCloseKey(hKey) : ERROR_SUCCESS;
  hKey = nullptr;
  lastResult = RegOpenKeyEx(temp, "", 0, access, &hKey);
  if (lastResult != ERROR_SUCCESS) hKey = nullptr;
  RegCloseKey(temp);
  return lastResult == ERROR_SUCCESS;
}

bool Registry::mbQueryString(const char* name, std::string& text) {
  DWORD type = REG_NONE, size = 0;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, nullptr, &size);
  if (lastResult != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  std::vector<uint8_t> data(size);
  DWORD got = size;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, data.data(), &got);
  if (lastResult != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  data.resize(got);
  // A stored text without its terminator still ends at the end of its data.
  std::u16string chars = toChars(data);
  std::string value = plat::utf16ToUtf8(std::u16string_view(chars.c_str()));
  text = type == REG_EXPAND_SZ ? ExpandEnvironmentStrings(value) : value;
  return true;
}

bool Registry::mbQueryDword(const char* name, DWORD& value) {
  DWORD type = REG_NONE, size = 0;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, nullptr, &size);
  if (lastResult != ERROR_SUCCESS || size != 4) return false;
  if (type != REG_DWORD && type != REG_DWORD_BIG_ENDIAN) return false;
  BYTE b[4];
  DWORD got = 4;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, b, &got);
  if (lastResult != ERROR_SUCCESS || got != 4) return false;
  if (type == REG_DWORD)
    value = static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 | static_cast<DWORD>(b[2]) << 16 |
            static_cast<DWORD>(b[3]) << 24;
  else
    value = static_cast<DWORD>(b[3]) | static_cast<DWORD>(b[2]) << 8 | static_cast<DWORD>(b[1]) << 16 |
            static_cast<DWORD>(b[0]) << 24;
  return true;
}

bool Registry::mbSetString(const char* name, const std::string& text) {
  std::vector<uint8_t> data = plat::toUtf16le(text, true);
  lastResult = RegSetValueEx(hKey, name ? name : "", 0, REG_SZ, data.data(), static_cast<DWORD>(data.size()));
  return lastResult == ERROR_SUCCESS;
}

bool Registry::mbSetDword(const char* name, DWORD value) {
  BYTE b[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
               static_cast<BYTE>(value >> 24)};
  lastResult = RegSetValueEx(hKey, name ? name : "", 0, REG_DWORD, b, 4);
  return lastResult == ERROR_SUCCESS;
}

bool Registry::mbEnumKey(DWORD index, std::string* name, std::string* cls, FILETIME* lastWrite) {
  std::string found;
  lastResult = RegEnumKeyEx(hKey, index, found, 1024, cls, lastWrite);
  if (lastResult != ERROR_SUCCESS) return false;
  if (name) *name = found;
  return true;
}

bool Registry::mbIsEmpty() {
  if (mbEnumKey(0, nullptr)) return false;
  std::string valueName;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  lastResult = RegEnumValue(hKey, 0, valueName, 300, &type, &data);
  if (lastResult == ERROR_NO_MORE_ITEMS) return true;
  if (lastResult != ERROR_SUCCESS) return true;
  DWORD size = static_cast<DWORD>(data.size());
  std::vector<uint8_t> again(size);
  DWORD got = size;
  LONG rc = RegQueryValueEx(hKey, valueName, nullptr, &type, size ? again.data() : nullptr, &got);
  return rc != ERROR_SUCCESS;
}

bool Registry::mbDeleteKeyTree(const char* subKey) {
  if (!subKey) {
    lastResult = ERROR_INVALID_PARAMETER;
    return false;
  }
  Registry temp;
  if (!temp.mbOpen(hKey, subKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE)) {
    lastResult = temp.lastResult;
    return false;
  }
  DWORD index = 0;
  std::string child;
  while (temp.mbEnumKey(index, &child)) {
    // A deleted sub-key shifts the rest down; only a failure moves on.
    if (!temp.mbDeleteKeyTree(child.c_str())) ++index;
  }
  temp.mvClose();
  lastResult = RegDeleteKey(hKey, subKey);
  return lastResult == ERROR_SUCCESS;
}

bool Registry::mbReadMultiString(const char* name, std::vector<std::string>& list) {
  list.clear();
  DWORD type = REG_NONE, size = 0;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, nullptr, &size);
  if (lastResult != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
  if (size < 3) return true;
  std::vector<uint8_t> data(size);
  DWORD got = size;
  lastResult = RegQueryValueEx(hKey, name ? name : "", nullptr, &type, data.data(), &got);
  if (lastResult != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
  data.resize(got);
  // Zero padding behind the data, so a value stored without its terminators still ends.
  data.insert(data.end(), {0, 0, 0, 0});
  if (data.size() % 2) data.push_back(0);
  std::u16string chars = toChars(data);
  size_t pos = 0;
  do {
    size_t end = chars.find(u'\0', pos);
    list.push_back(plat::utf16ToUtf8(std::u16string_view(chars).substr(pos, end - pos)));
    pos = end + 1;
  } while (pos < chars.size() && chars[pos] != u'\0');
  return true;
}

bool Registry::mbWriteMultiString(const char* name, const std::vector<std::string>& list) {
  std::vector<uint8_t> data;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && list[i].empty()) {
      lastResult = ERROR_INVALID_PARAMETER;
      return false;
    }
    std::vector<uint8_t> entry = plat::toUtf16le(list[i], true);
    data.insert(data.end(), entry.begin(), entry.end());
  }
  data.push_back(0);
  data.push_back(0);
  lastResult = RegSetValueEx(hKey, name ? name : "", 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
  return lastResult == ERROR_SUCCESS;
}
