/*
 * Resolves the language from the registry: a user's own choice wins, then the machine default,
 * then GB. When the choice is missing or "S", the resolved language is written back, so later
 * calls can stop at the user's key.
 */
#include "SettingsLight.h"

#include "SettingsCatalogue.h"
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
  if (userSettings.mbCreate(userProductKey_.hKey, settings::kUserLanguageChoice.keys[0], kReadWrite)) {
    std::string chosen;
    if (settings::glReadString(userSettings.hKey, settings::kUserLanguageChoice, chosen) == ERROR_SUCCESS &&
        !plat::iequals(chosen, "S"))
      return chosen;
    // Reached when the choice is unreadable or "S"; if the key itself can't be created, nothing is
    // written back.
    store = true;
  }

  Registry machine;
  if (!machine.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, kReadWrite)) return kDefaultLanguage;
  std::string language;
  // Failing here returns GB without storing it, so the next call searches again.
  if (settings::glReadString(machine.hKey, settings::kDefaultLanguage, language) != ERROR_SUCCESS)
    return kDefaultLanguage;
  // With "S" in both places, GB is returned and stored.
  if (plat::iequals(language, "S")) language = kDefaultLanguage;

  if (store) {
    userSettings.mbSetString(settings::kUserLanguageChoice.value, language);
    userProductKey_.mbSetString(settings::kLanguage.value, language);
    machine.mbSetString(settings::kDefaultLanguage.value, language);
    Registry machine32;
    std::string existing;
    // The 32-bit registry view is updated only if it already holds a default.
    if (machine32.mbOpen(HKEY_LOCAL_MACHINE, kProductKey, kReadWrite | KEY_WOW64_32KEY) &&
        settings::glReadString(machine32.hKey, settings::kDefaultLanguage, existing) == ERROR_SUCCESS)
      machine32.mbSetString(settings::kDefaultLanguage.value, language);
  }
  return language;
}
