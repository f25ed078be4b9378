// Holder of one open registry key (the class-library key holder that the registry
// helpers work on). Opening through the holder replaces the key it held only when the
// open succeeds; destroying the holder closes its key.
#pragma once

#include <string_view>

#include "platform/Registry.h"

class CRegKey {
 public:
  CRegKey() = default;
  explicit CRegKey(HKEY key) : m_hKey(key) {}
  ~CRegKey() { Close(); }
  CRegKey(const CRegKey&) = delete;
  CRegKey& operator=(const CRegKey&) = delete;
  CRegKey(CRegKey&& o) noexcept : m_hKey(o.Detach()), m_samWOW64(o.m_samWOW64) {}

  LONG Open(HKEY parent, std::string_view name, REGSAM sam = KEY_READ | KEY_WRITE) {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyEx(parent, name, 0, sam, &key);
    if (rc != ERROR_SUCCESS) return rc;
    rc = Close();
    m_hKey = key;
    m_samWOW64 = sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    return rc;
  }

  LONG Create(HKEY parent, std::string_view name, REGSAM sam = KEY_READ | KEY_WRITE, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyEx(parent, name, 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, disposition);
    if (rc != ERROR_SUCCESS) return rc;
    rc = Close();
    m_hKey = key;
    m_samWOW64 = sam & (KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    return rc;
  }

  LONG Close() {
    LONG rc = ERROR_SUCCESS;
    if (m_hKey) {
      rc = RegCloseKey(m_hKey);
      m_hKey = nullptr;
    }
    m_samWOW64 = 0;
    return rc;
  }

  void Attach(HKEY key) {
    Close();
    m_hKey = key;
  }
  HKEY Detach() {
    HKEY k = m_hKey;
    m_hKey = nullptr;
    m_samWOW64 = 0;
    return k;
  }
  operator HKEY() const { return m_hKey; }

  HKEY m_hKey = nullptr;
  REGSAM m_samWOW64 = 0;
};
