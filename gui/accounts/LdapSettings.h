// The directory log-in settings (the key LdapUsers under the server key for the
// default, or under a vault's key for that vault), edited without a window: load, the
// edits of the dialog, the test against the directory (LdapProbe.h) and the save.
//
// Values: Server (REG_SZ), Port (REG_DWORD, 389 when missing), Username, UserContext,
// PWGuid (the secret store's name of the bind account's password), UserPrefix ("CN="
// when missing) and Contexts (REG_MULTI_SZ). The connection options StartTls,
// AllowPlainBind and TimeoutSeconds of the same key (DirectoryClient.h) are honoured by
// the test; the encryption choice writes the first two (below), TimeoutSeconds is left
// as it is.
//
// Encryption (how the bind password travels), as the server's log-in reads the values:
//   Encrypted    StartTls 1, AllowPlainBind 0: StartTLS (or ldaps on 636/3269); a
//                directory that offers neither is refused. The default.
//   WhenOffered  StartTls 1, AllowPlainBind 1: StartTLS when offered, else in clear.
//   None         StartTls 0, AllowPlainBind 1: never StartTLS; in clear unless ldaps.
// A choice that lets the password travel in clear is kept only after a warning the
// administrator confirms; the two values are written only when the choice changed.
//
// Rules:
//   - The stored password is never shown: the password field starts empty, and a typed
//     one replaces the stored one. Passwords are wiped from memory when the editor goes.
//   - Any edit of what the directory judges (server, port, user, context, password,
//     user prefix, contexts) marks the settings changed, and OK tests changed settings
//     against the directory before it saves them; a failed test saves nothing.
//   - A context is added unless the list holds the same name already (letter case and
//     blanks around the commas aside); one that merely begins like another is added.
//   - The save writes every value or none (one registry transaction); a typed password
//     goes to the secret store under a new name that the transaction switches PWGuid to
//     (the old secret is removed after the commit, the new one when the commit failed).
//
// QtCore only (messages go through the Prompter); the dialog is LdapSettingsDialog.h.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

#include "accounts/LdapProbe.h"
#include "kit/Prompter.h"

namespace gui::accounts {

std::string gzLdapUsersKey();                               // <server>\LdapUsers
std::string gzVaultLdapUsersKey(const std::string& vault);  // <server>\Vaults\<vault>\LdapUsers

// True when the key has what a directory log-in needs: Server, Username, PWGuid and
// UserContext not empty, and at least one entry in Contexts. Choosing directory log-ins
// opens the editor otherwise.
bool gbLdapSettingsComplete(const std::string& keyPath);

// How the bind password travels (see the table above), shared with the setup wizard's
// LDAP pages.
enum class LdapEncryption { Encrypted = 0, WhenOffered = 1, None = 2 };
LdapEncryption geLdapEncryptionOf(const DirectorySettings& connection);
void gvSetLdapEncryption(DirectorySettings& connection, LdapEncryption choice);
// The key's values for a choice: StartTls and AllowPlainBind.
DWORD guiStartTlsValue(LdapEncryption choice);
DWORD guiAllowPlainBindValue(LdapEncryption choice);
// The three choices as the dialogs list them, in enum order.
QStringList gvLdapEncryptionTexts();
// The warning before a choice that lets the password travel in clear; true when the
// administrator accepts it (OK), always true for Encrypted.
bool gbAcceptLdapEncryption(Prompter& prompter, LdapEncryption choice, const QString& title);

class LdapSettingsEditor {
 public:
  using Tester = std::function<bool(const LdapProbeSettings&, std::string& message)>;

  // `tester`: the test against the directory (gbTestLdapSettings unless a test gives one).
  LdapSettingsEditor(std::string keyPath, Prompter& prompter, Tester tester = gbTestLdapSettings);
  ~LdapSettingsEditor();
  LdapSettingsEditor(const LdapSettingsEditor&) = delete;
  LdapSettingsEditor& operator=(const LdapSettingsEditor&) = delete;

  // Reads the key (defaults where it or a value is missing) and the stored password.
  void mvLoad();

  // The fields the dialog shows.
  std::string server, userName, userContext, userPrefix = "CN=";
  std::string port = "389";           // as typed; 1 to 65535 when checked
  std::vector<std::string> contexts;  // sorted, letter case aside
  std::string contextToAdd;

  // Edits: set a field and mark the settings changed (the password: typed, too).
  void mvSetServer(const std::string& v);
  void mvSetPort(const std::string& v);
  void mvSetUserName(const std::string& v);
  void mvSetUserContext(const std::string& v);
  void mvSetUserPrefix(const std::string& v);
  void mvSetPassword(std::string v);  // moved in; the caller's copy is its own to wipe
  // "Add...": adds contextToAdd (trimmed) unless listed already, then empties it.
  void mvAddContext();
  // "Remove": removes the contexts at these indices.
  void mvRemoveContexts(std::vector<int> rows);

  using Encryption = LdapEncryption;
  Encryption encryption() const;
  // Sets the choice (a clear one after the warning); false when the administrator
  // declined the warning and the choice stays as it was. Marks the settings changed.
  bool mbSetEncryption(Encryption choice);

  bool mbChanged() const { return changed_; }
  bool mbPasswordTyped() const { return passwordTyped_; }

  // "Test settings...": runs the test; tells "The settings entered are valid." or the
  // test's message. A port outside 1..65535 is told and fails the test.
  bool mbTest() { return runTest(true); }
  // OK: text left in contextToAdd is added and the dialog stays (false); else the port
  // is checked, changed settings are tested, and the settings saved. True: the dialog
  // may close.
  bool mbOk();
  // Writes every value or none (see above); tells the failure and answers false.
  bool mbSave();

  // The settings the test is given (the typed password, else the stored one).
  LdapProbeSettings mvTestSettings() const;

 private:
  bool portValue(unsigned& value);
  bool runTest(bool tellSuccess);
  std::string keyPath_;
  Prompter& prompter_;
  Tester tester_;
  std::string typedPassword_, storedPassword_;
  DirectorySettings connection_;
  bool changed_ = false;
  bool passwordTyped_ = false;
  bool encryptionChanged_ = false;
};

// A test hook: makes the next saves fail after their registry writes and before the
// commit (as a failing store would), so tests see that nothing stays; false restores.
void gvSetLdapSaveFaultForTests(bool fail);

}  // namespace gui::accounts
