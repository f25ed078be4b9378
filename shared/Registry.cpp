#include "Registry.h"

#include "platform/Bytes.h"
#include "platform/Text.h"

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
  std::string value = plat::fromUtf16leToNul(data);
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
  value = type == REG_DWORD ? plat::loadLittleEndian<DWORD>(b) : plat::loadBigEndian<DWORD>(b);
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
  list = plat::fromMultiString(data);
  return true;
}

bool Registry::mbWriteMultiString(const char* name, const std::vector<std::string>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].empty()) {
      lastResult = ERROR_INVALID_PARAMETER;
      return false;
    }
  }
  std::vector<uint8_t> data = plat::toMultiString(list);
  lastResult = RegSetValueEx(hKey, name ? name : "", 0, REG_MULTI_SZ, data.data(), static_cast<DWORD>(data.size()));
  return lastResult == ERROR_SUCCESS;
}
