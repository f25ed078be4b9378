// The Login page of the server-wide settings.
#include "accounts/LoginSettings.h"

#include <atomic>

#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "accounts/LdapSettings.h"
#include "platform/Registry.h"
#include "settings/AccountLists.h"
#include "settings/SystemAccountsEditor.h"

namespace gui::accounts {

namespace {
// Turns the stored log-in value into a kind of log-in with two check boxes, and back into one
// number for the save. mvLoad splits the value, the setters change the parts and mark the page
// modified, and mulValue joins them again for mbSave. The automatic choice is held twice:
// automatic_ is what the box shows, and rememberedAutomatic_ keeps the choice while another kind
// is selected.
std::atomic<bool> gUnreadable{false};
using settings::kConnectAutomatic;
}  // namespace

void gvSetLoginKeyUnreadableForTests(bool unreadable) { gUnreadable = unreadable; }

LoginSettingsPage::LoginSettingsPage(Prompter& prompter, Editors editors)
    : prompter_(prompter), editors_(std::move(editors)) {}

void LoginSettingsPage::mvLoad() {
  type_ = LoginType::None;
  automatic_ = allowOwnUsers_ = false;
  rememberedAutomatic_ = true;
  settingsEnabled_ = true;
  // The mark is cleared before the early return below, so a key that cannot be opened also leaves
  // the page unmodified.
  mvSetModified(false);
  Registry key;
  if (gUnreadable || !key.mbOpen(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ)) return;
  DWORD value = 0;
  if (settings::glReadDword(key.hKey, settings::kDefaultConnectType, value) != ERROR_SUCCESS) value = 0;
  // A missing value was set to 0 and so turns the remembered choice off; the on state set above
  // survives an unreadable key.
  if (!(value & kConnectAutomatic)) rememberedAutomatic_ = false;
  switch (settings::geConnectKind(value)) {
    case settings::ConnectKind::kOwnAndWindows:
      type_ = LoginType::SystemAccounts;
      allowOwnUsers_ = true;
      automatic_ = rememberedAutomatic_;
      break;
    case settings::ConnectKind::kOwn:
      type_ = LoginType::OwnUsers;
      break;
    case settings::ConnectKind::kWindows:
      type_ = LoginType::SystemAccounts;
      automatic_ = rememberedAutomatic_;
      break;
    case settings::ConnectKind::kDirectory:
      type_ = LoginType::Directory;
      break;
    case settings::ConnectKind::kNone:
      break;
  }
}

void LoginSettingsPage::mvSelectType(LoginType type) {
  // This runs before the check for an unchanged kind, so clicking own users again after opening
  // still disables the button.
  settingsEnabled_ = type != LoginType::OwnUsers;
  if (type == type_) return;
  if (type == LoginType::SystemAccounts) {
    automatic_ = rememberedAutomatic_;
  } else {
    // Only leaving system accounts stores the box. Going from own users to the directory would
    // otherwise overwrite the choice with the false set below.
    if (type_ == LoginType::SystemAccounts) rememberedAutomatic_ = automatic_;
    automatic_ = allowOwnUsers_ = false;
  }
  type_ = type;
  // An empty editor function is skipped, as calling it would throw. The new kind stays selected
  // however the editor is closed.
  if (type == LoginType::Directory && !gbLdapSettingsComplete(gzLdapUsersKey()) && editors_.ldapSettings)
    editors_.ldapSettings();
  if (type == LoginType::SystemAccounts && common::gbNoSystemAccounts(common::gzWinUsersKey()) &&
      editors_.systemAccounts)
    editors_.systemAccounts();
  mvSetModified(true);
}

void LoginSettingsPage::mvSetAutomatic(bool on) {
  if (!checkBoxesEnabled()) return;
  automatic_ = on;
  mvSetModified(true);
}

void LoginSettingsPage::mvSetAllowOwnUsers(bool on) {
  if (!checkBoxesEnabled()) return;
  allowOwnUsers_ = on;
  mvSetModified(true);
}

void LoginSettingsPage::mvOpenSettings() {
  if (type_ == LoginType::SystemAccounts && editors_.systemAccounts) editors_.systemAccounts();
  if (type_ == LoginType::Directory && editors_.ldapSettings) editors_.ldapSettings();
}

// System accounts with own users and automatic log-in give 0x09 | 0x06 | 0x20 = 0x2F; the
// directory with a remembered automatic choice gives 0x10 | 0x20 = 0x30.
DWORD LoginSettingsPage::mulValue() const {
  DWORD value = 0;
  switch (type_) {
    case LoginType::OwnUsers:
      value = settings::kConnectTypeOwnUsers;
      break;
    case LoginType::SystemAccounts:
      value = settings::kConnectTypeSystem;
      break;
    case LoginType::Directory:
      value = settings::kConnectTypeDirectory;
      break;
    case LoginType::None:
      return 0;
  }
  if ((rememberedAutomatic_ && type_ != LoginType::SystemAccounts) ||
      (automatic_ && type_ == LoginType::SystemAccounts))
    value |= kConnectAutomatic;
  if (allowOwnUsers_) value |= settings::kConnectTypeOwnUsers;
  return value;
}

bool LoginSettingsPage::mbSave() {
  if (!mbModified()) return true;
  const DWORD value = mulValue();
  // With no kind chosen there is nothing to store, and the save still counts as successful.
  if (value != 0) {
    Registry key;
    if (!key.mbCreate(HKEY_LOCAL_MACHINE, kServerKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) ||
        settings::glWriteDword(key.hKey, settings::kDefaultConnectType, value) != ERROR_SUCCESS) {
      prompter_.error(QStringLiteral("Failed accessing registry!"));
      return false;
    }
  }
  return true;
}

}  // namespace gui::accounts
