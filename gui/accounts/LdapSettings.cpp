// The directory log-in settings: load, edits, test, save.
#include "accounts/LdapSettings.h"

#include <algorithm>
#include <atomic>

#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"
#include "settings/StagedSecret.h"

namespace gui::accounts {

namespace {

// Set by the test hook below and handed to the registry write in mbSave. It stays set until the
// hook is called with false.
std::atomic<bool> gSaveFault{false};

std::string trimmed(const std::string& s) {
  // Text of blanks only gives npos for b, and substr would throw on that, hence the check below.
  // For "  OU=Staff " b is 2 and e is 9, so 8 characters are kept.
  const size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A name compared as the directory compares it: letter case aside, no blanks around
// the commas and equal signs that separate its parts.
std::string dnKey(const std::string& dn) {
  std::string out;
  for (size_t i = 0; i < dn.size(); ++i) {
    const char c = dn[i];
    if (c == ' ') {
      // A blank is dropped at either end of the name and next to a comma or equal sign; blanks
      // inside a value stay. "OU = Sales Dept , DC=x" becomes "ou=sales dept,dc=x".
      const size_t next = dn.find_first_not_of(' ', i);
      const bool nearSeparator = next == std::string::npos || dn[next] == ',' || dn[next] == '=' || out.empty() ||
                                 out.back() == ',' || out.back() == '=';
      if (nearSeparator) continue;
    }
    // The cast to unsigned char is needed: tolower is undefined for the negative values a plain
    // char can hold.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Letter case does not affect the order, and entries that differ only in case keep their relative
// places. Row numbers given to mvRemoveContexts refer to this sorted list.
void sortContexts(std::vector<std::string>& contexts) {
  std::stable_sort(contexts.begin(), contexts.end(), [](const std::string& a, const std::string& b) {
    return plat::asciiLower(a) < plat::asciiLower(b);
  });
}

}  // namespace

std::string gzLdapUsersKey() { return settings::gzSettingKey(settings::kDirectoryServer, settings::kOfServer); }
std::string gzVaultLdapUsersKey(const std::string& vault) {
  return settings::gzSettingKey(settings::kDirectoryServer, settings::kOfVault, vault);
}

// Port and user prefix are not required, since mvLoad has fallbacks for both. For the password
// only the name of its secret is checked, not whether the secret can be read.
bool gbLdapSettingsComplete(const std::string& keyPath) {
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ)) return false;
  for (const settings::Setting* setting : {&settings::kDirectoryServer, &settings::kDirectoryUsername,
                                           &settings::kDirectoryPasswordName, &settings::kDirectoryUserContext}) {
    std::string text;
    if (settings::glReadString(key.hKey, *setting, text) != ERROR_SUCCESS || text.empty()) return false;
  }
  std::vector<std::string> contexts;
  return settings::glReadList(key.hKey, settings::kDirectoryContexts, contexts) == ERROR_SUCCESS &&
         std::any_of(contexts.begin(), contexts.end(), [](const std::string& c) { return !c.empty(); });
}

void gvSetLdapSaveFaultForTests(bool fail) { gSaveFault = fail; }

LdapSettingsEditor::LdapSettingsEditor(std::string keyPath, Prompter& prompter, Tester tester)
    : keyPath_(std::move(keyPath)), prompter_(prompter), tester_(std::move(tester)) {}

LdapSettingsEditor::~LdapSettingsEditor() {
  plat::wipeSecret(typedPassword_);
  plat::wipeSecret(storedPassword_);
}

// Everything is reset before the key is opened, so a missing key leaves the defaults, and loading
// again discards unsaved edits, a typed password included.
void LdapSettingsEditor::mvLoad() {
  server.clear();
  userName.clear();
  userContext.clear();
  userPrefix = "CN=";
  port = "389";
  contexts.clear();
  contextToAdd.clear();
  plat::wipeSecret(typedPassword_);
  plat::wipeSecret(storedPassword_);
  connection_ = DirectorySettings();
  changed_ = passwordTyped_ = encryptionChanged_ = false;
  Registry key;
  if (!key.mbOpen(HKEY_LOCAL_MACHINE, keyPath_.c_str(), KEY_READ)) return;
  settings::glReadString(key.hKey, settings::kDirectoryServer, server);
  settings::glReadString(key.hKey, settings::kDirectoryUsername, userName);
  settings::glReadString(key.hKey, settings::kDirectoryUserContext, userContext);
  DWORD number = 0;
  // The port is held as text because the user edits it; portValue checks it later.
  port = std::to_string(settings::glReadDword(key.hKey, settings::kDirectoryPort, number) == ERROR_SUCCESS
                            ? number
                            : settings::kDirectoryPort.defaultValue);
  std::string guid;
  // The key holds only the name of the secret. A secret that cannot be read is not reported here.
  if (settings::glReadString(key.hKey, settings::kDirectoryPasswordName, guid) == ERROR_SUCCESS && !guid.empty())
    common::gbReadSecret(guid, storedPassword_);
  std::string prefix;
  // The result code decides, not the text, so a prefix stored as empty replaces "CN=" too.
  if (settings::glReadString(key.hKey, settings::kDirectoryUserPrefix, prefix) == ERROR_SUCCESS) userPrefix = prefix;
  std::vector<std::string> list;
  if (settings::glReadList(key.hKey, settings::kDirectoryContexts, list) == ERROR_SUCCESS)
    for (std::string& c : list)
      if (!c.empty()) contexts.push_back(std::move(c));
  sortContexts(contexts);
  gvReadDirectoryOptions(key.hKey, connection_);
}

// Like the other setters, marks the settings as changed, which makes mbOk test them before it
// saves.
void LdapSettingsEditor::mvSetServer(const std::string& v) {
  server = v;
  changed_ = true;
}
void LdapSettingsEditor::mvSetPort(const std::string& v) {
  port = v;
  changed_ = true;
}
void LdapSettingsEditor::mvSetUserName(const std::string& v) {
  userName = v;
  changed_ = true;
}
void LdapSettingsEditor::mvSetUserContext(const std::string& v) {
  userContext = v;
  changed_ = true;
}
// The prefix makes every bind name: a change of it alone is tested like any other.
void LdapSettingsEditor::mvSetUserPrefix(const std::string& v) {
  userPrefix = v;
  changed_ = true;
}
// An empty password counts as typed too: from here on the test and the save use it instead of the
// stored one.
void LdapSettingsEditor::mvSetPassword(std::string v) {
  plat::wipeSecret(typedPassword_);
  typedPassword_ = std::move(v);
  passwordTyped_ = changed_ = true;
}

void LdapSettingsEditor::mvAddContext() {
  const std::string context = trimmed(contextToAdd);
  // The input is cleared even when it is blank or already listed, so mbOk does not stop on it a
  // second time.
  contextToAdd.clear();
  if (context.empty()) return;
  const std::string key = dnKey(context);
  // Duplicates are found by dnKey, but the list keeps the text as entered: with "OU=Staff,DC=x"
  // present, "ou=staff, dc=x" is not added.
  if (std::any_of(contexts.begin(), contexts.end(), [&](const std::string& c) { return dnKey(c) == key; })) return;
  contexts.push_back(context);
  sortContexts(contexts);
  changed_ = true;
}

void LdapSettingsEditor::mvRemoveContexts(std::vector<int> rows) {
  // Rows are erased from the highest down, so an erase does not shift those still to come, and
  // repeated rows are dropped so that no neighbour goes with them. {1, 3, 1} becomes {3, 1}; going
  // upwards, erasing 1 first would make 3 hit the former row 4.
  std::sort(rows.rbegin(), rows.rend());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (int i : rows) {
    if (i < 0 || static_cast<size_t>(i) >= contexts.size()) continue;
    contexts.erase(contexts.begin() + i);
    changed_ = true;
  }
}

bool LdapSettingsEditor::portValue(unsigned& value) {
  const std::string p = trimmed(port);
  // At most five digits are converted, so stoul cannot throw. Anything else becomes 0 and fails
  // the range check, as does 99999.
  const bool digits =
      !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  value = digits ? static_cast<unsigned>(std::stoul(p)) : 0;
  if (value >= 1 && value <= 65535) return true;
  prompter_.error(QStringLiteral("Please enter an integer between 1 and 65535."));
  return false;
}

LdapProbeSettings LdapSettingsEditor::mvTestSettings() const {
  LdapProbeSettings s;
  s.server = trimmed(server);
  const std::string p = trimmed(port);
  // Parses like portValue but shows no message and checks no range: text that is no number gives
  // 0, while 70000 passes through. runTest calls portValue first for that reason.
  s.port = !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })
               ? static_cast<unsigned>(std::stoul(p))
               : 0;
  s.userPrefix = userPrefix;
  s.username = userName;
  s.userContext = userContext;
  // The result carries a copy of the password, which the caller has to wipe, as runTest does.
  s.password = passwordTyped_ ? typedPassword_ : storedPassword_;
  s.contexts = contexts;
  s.connection = connection_;
  return s;
}

bool LdapSettingsEditor::runTest(bool tellSuccess) {
  unsigned value = 0;
  if (!portValue(value)) return false;
  LdapProbeSettings s = mvTestSettings();
  std::string message;
  const bool ok = tester_(s, message);
  plat::wipeSecret(s.password);
  if (!ok) {
    prompter_.error(QString::fromStdString(message));
    return false;
  }
  // A passed test need not be repeated by mbOk until the next edit. passwordTyped_ and
  // encryptionChanged_ stay set, because mbSave still needs them.
  changed_ = false;
  if (tellSuccess) prompter_.inform(QStringLiteral("The settings entered are valid."));
  return true;
}

bool LdapSettingsEditor::mbOk() {
  // A context still waiting in the input is added first, and false keeps this call from saving.
  // The input is then empty, so a second call goes on to the test and the save.
  if (!trimmed(contextToAdd).empty()) {
    mvAddContext();
    return false;
  }
  unsigned value = 0;
  // Checked even when nothing was changed, since a port loaded from the registry can be out of
  // range as well.
  if (!portValue(value)) return false;
  if (changed_ && !runTest(false)) return false;
  return mbSave();
}

LdapEncryption geLdapEncryptionOf(const DirectorySettings& connection) {
  // allowPlainBind decides first: without it the answer is Encrypted, even with StartTls off.
  if (!connection.allowPlainBind) return LdapEncryption::Encrypted;
  return connection.startTls == DirectorySettings::StartTls::Off ? LdapEncryption::None : LdapEncryption::WhenOffered;
}

// The reverse of geLdapEncryptionOf. Encrypted gives no plain bind with IfOffered, WhenOffered
// gives plain bind with IfOffered, and None gives plain bind with Off, so each choice reads back
// as itself.
void gvSetLdapEncryption(DirectorySettings& connection, LdapEncryption choice) {
  connection.allowPlainBind = choice != LdapEncryption::Encrypted;
  connection.startTls =
      choice == LdapEncryption::None ? DirectorySettings::StartTls::Off : DirectorySettings::StartTls::IfOffered;
}

// The stored pair of StartTls and AllowPlainBind is 1 and 0 for Encrypted, 1 and 1 for
// WhenOffered, 0 and 1 for None. Keep it in step with gvSetLdapEncryption.
DWORD guiStartTlsValue(LdapEncryption choice) { return choice == LdapEncryption::None ? 0u : 1u; }
DWORD guiAllowPlainBindValue(LdapEncryption choice) { return choice == LdapEncryption::Encrypted ? 0u : 1u; }

QStringList gvLdapEncryptionTexts() {
  return {QStringLiteral("Encrypted (StartTLS or ldaps)"), QStringLiteral("StartTLS when offered, else in clear"),
          QStringLiteral("Not encrypted (password in clear)")};
}

bool gbAcceptLdapEncryption(Prompter& prompter, LdapEncryption choice, const QString& title) {
  if (choice == LdapEncryption::Encrypted) return true;
  return prompter.ask({Tone::Warning,
                       title,
                       QStringLiteral("Without encryption the password of the bind account and of every user who logs "
                                      "in travels over the network in clear, where anyone on the way can read it.\n\n"
                                      "Choose this only on a network you trust, or for a directory reached over ldaps "
                                      "(port 636). Allow passwords in clear?"),
                       {Answer::Ok, Answer::Cancel},
                       Answer::Cancel}) == Answer::Ok;
}

LdapSettingsEditor::Encryption LdapSettingsEditor::encryption() const { return geLdapEncryptionOf(connection_); }

bool LdapSettingsEditor::mbSetEncryption(Encryption choice) {
  // Choosing the present setting again neither asks nor marks a change, so settings that already
  // allow clear text do not bring up the warning.
  if (choice == encryption()) return true;
  // The question comes before any change, so a refusal leaves connection_ as it was.
  if (!gbAcceptLdapEncryption(prompter_, choice, QStringLiteral("LDAP Settings"))) return false;
  gvSetLdapEncryption(connection_, choice);
  encryptionChanged_ = changed_ = true;
  return true;
}

bool LdapSettingsEditor::mbSave() {
  unsigned portNumber = 0;
  if (!portValue(portNumber)) return false;
  common::StagedSecret secret;
  // Staged before the key is written, so a failure here leaves the registry untouched.
  if (passwordTyped_ && !secret.mbStage(typedPassword_)) {
    prompter_.error(QStringLiteral("Failed accessing private data!"));
    return false;
  }
  const LONG rc = common::glWriteKeyWithSecret(
      keyPath_, settings::kDirectoryPasswordName, passwordTyped_ ? &secret : nullptr,
      [&](Registry& key) {
        namespace cs = ::settings;
        // Keeps the code of the last write in key.lastResult; the chain of && stops at the first
        // failure, so that code is the one that remains.
        auto ok = [&key](LONG rc) { return (key.lastResult = rc) == ERROR_SUCCESS; };
        // The two encryption values at the end are written only after a new choice; otherwise they
        // stay as stored.
        return ok(cs::glWriteString(key.hKey, cs::kDirectoryServer, trimmed(server))) &&
               ok(cs::glWriteDword(key.hKey, cs::kDirectoryPort, portNumber)) &&
               ok(cs::glWriteString(key.hKey, cs::kDirectoryUsername, userName)) &&
               ok(cs::glWriteString(key.hKey, cs::kDirectoryUserContext, userContext)) &&
               ok(cs::glWriteList(key.hKey, cs::kDirectoryContexts, contexts)) &&
               ok(cs::glWriteString(key.hKey, cs::kDirectoryUserPrefix, userPrefix)) &&
               (!encryptionChanged_ ||
                (ok(cs::glWriteDword(key.hKey, cs::kDirectoryStartTls, guiStartTlsValue(encryption()))) &&
                 ok(cs::glWriteDword(key.hKey, cs::kDirectoryAllowPlainBind, guiAllowPlainBindValue(encryption())))));
      },
      gSaveFault);
  // The typed password and the flags are kept on failure, so the save can be tried again.
  if (rc != ERROR_SUCCESS) {
    prompter_.error(QStringLiteral("Failed accessing registry!"));
    return false;  // the staged secret goes with `secret`
  }
  encryptionChanged_ = false;
  // The saved password takes the place of the stored one, so later tests use it without typing.
  // The clear() is needed because a moved-from string may hold anything.
  if (passwordTyped_) {
    plat::wipeSecret(storedPassword_);
    storedPassword_ = std::move(typedPassword_);
    typedPassword_.clear();
    passwordTyped_ = false;
  }
  return true;
}

}  // namespace gui::accounts
