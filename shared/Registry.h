// Holder of one open registry key and the Win32 result of the last registry call made
// through it. It never throws: every operation answers with a truth value and leaves
// the code in lastResult.
#pragma once

#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Time.h"

class Registry {
 public:
  Registry() = default;
  virtual ~Registry() { mvClose(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void mvClose() {
    if (hKey) {
      lastResult = RegCloseKey(hKey);
      hKey = nullptr;
    }
  }
  // Opens root\path with the access mask.
  bool mbOpen(HKEY root, const char* path, REGSAM access) {
    mvClose();
    lastResult = RegOpenKeyEx(root, path ? path : "", 0, access, &hKey);
    if (lastResult != ERROR_SUCCESS) hKey = nullptr;
    return lastResult == ERROR_SUCCESS;
  }
  // Creates (or opens) root\path; a null path opens a second handle of root itself.
  bool mbCreate(HKEY root, const char* path, REGSAM access) {
    mvClose();
    if (path)
      lastResult = RegCreateKeyEx(root, path, 0, "", REG_OPTION_NON_VOLATILE, access, nullptr, &hKey, nullptr);
    else
      lastResult = RegOpenKeyEx(root, "", 0, access, &hKey);
    if (lastResult != ERROR_SUCCESS) hKey = nullptr;
    return lastResult == ERROR_SUCCESS;
  }

  // Makes the holder hold a sub-key of its key (created when `create` is true).
  // On failure the holder keeps its key.
  bool mbOpenKey(const char* subKey, REGSAM access, bool create);
  // A REG_SZ (up to the first NUL) or REG_EXPAND_SZ (expanded) value.
  bool mbQueryString(const char* name, std::string& text);
  // A 4-byte REG_DWORD or REG_DWORD_BIG_ENDIAN value.
  bool mbQueryDword(const char* name, DWORD& value);
  bool mbSetString(const char* name, const std::string& text);
  bool mbSetDword(const char* name, DWORD value);
  // The sub-key at an index; each output is optional.
  bool mbEnumKey(DWORD index, std::string* name, std::string* cls = nullptr, FILETIME* lastWrite = nullptr);
  // True when the key has neither sub-keys nor readable values.
  bool mbIsEmpty();
  // Deletes a sub-key of the held key with everything below it.
  bool mbDeleteKeyTree(const char* subKey);
  bool mbReadMultiString(const char* name, std::vector<std::string>& list);
  // Writes a REG_MULTI_SZ. A list with an empty entry after the first is refused
  // (ERROR_INVALID_PARAMETER): reading would end at that entry and lose the rest.
  bool mbWriteMultiString(const char* name, const std::vector<std::string>& list);

  HKEY hKey = nullptr;
  LONG lastResult = ERROR_SUCCESS;
};
