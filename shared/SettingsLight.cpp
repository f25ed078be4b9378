#include "SettingsLight.h"

#include "platform/Text.h"

namespace {
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
constexpr const char* kDefaultLanguage = "GB";
}  // namespace

std::string SettingsLight::mzGetLanguage() {
  if (!userProductKey_.hKey && !userProductKey_.mbCreate(HKEY_CURRENT_USER, kProductKey, kReadWrite))
    return kDefaultLanguage;

  bool store = false;
  Registry userSettings;
  if (userSettings.mbCreate(userProductKey_.hKey, "Vaults\\_-Global\\Settings", kReadWrite)) {
    std::string chosen;
    if (userSettings.mbQueryString("0", chosen) && !plat::iequals(chosen, "S")) return chosen;
    store = true;
  }

  Registry machine;
  if (!machine.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, kReadWrite)) return kDefaultLanguage;
  std::string language;
  if (!machine.mbQueryString("DefaultLanguage", language)) return kDefaultLanguage;
  if (plat::iequals(language, "S")) language = kDefaultLanguage;

  if (store) {
    userSettings.mbSetString("0", language);
    userProductKey_.mbSetString("Language", language);
    machine.mbSetString("DefaultLanguage", language);
    Registry machine32;
    std::string existing;
    if (machine32.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, kReadWrite | KEY_WOW64_32KEY) &&
        machine32.mbQueryString("DefaultLanguage", existing))
      machine32.mbSetString("DefaultLanguage", language);
  }
  return language;
}
