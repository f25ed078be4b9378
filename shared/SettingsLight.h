// The product's folders and message language, read from the product key.
#pragma once

#include <string>

#include "Registry.h"

// The product key below HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER.
inline constexpr const char* kProductKey = "Software\\Quillmont\\Applications\\Halvane Tavrell";

class SettingsLight {
 public:
  SettingsLight() = default;
  virtual ~SettingsLight() = default;

  // The language of the texts shown to users, such as "GB". Never fails: any registry
  // failure gives "GB" or what was read so far. When the user has no choice of their
  // own yet, the machine's choice is stored for the user (and, as "GB", for the machine
  // when it held "S").
  std::string mzGetLanguage();

 private:
  Registry userProductKey_;  // opened (or created) on first use and kept
};
