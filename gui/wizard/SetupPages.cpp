/*
 * Checks what the administrator entered on each setup page and moves it into the shared WizardData
 * answers, which are also turned into the text shown before Finish. A page's mvLoad, where it has
 * one, copies answers into its fields, and its mbNext tests those fields and writes the answers
 * only after the last check has passed, so a false return leaves them alone. The LDAP pages build
 * on each other through these answers: the user page connects to the server and port the server
 * page stored, and the contexts page binds with the account the user page stored. Each of them
 * opens a session of its own, so nothing but the answers carries over from page to page.
 */
#include "wizard/SetupPages.h"

#include <ldap.h>

#include <QStringList>

#include <algorithm>
#include <cstdio>

#include "accounts/LdapProbe.h"
#include "accounts/LdapSettings.h"
#include "platform/RegKey.h"
#include "platform/Text.h"
#include "wizard/WizardData.h"
#include "wizard/WizardFlow.h"

namespace gui::wizard {

using gui::accounts::LdapProbeSettings;
using gui::accounts::LdapSession;

QString gzWizardCaption() { return QStringLiteral("Velloran Corvane - Setup Wizard"); }

// The answer is dropped because OK is the only button.
void gvTell(Prompter& prompter, Tone tone, const std::string& text) {
  prompter.ask({tone, gzWizardCaption(), QString::fromStdString(text), {Answer::Ok}, Answer::Ok});
}

// Only Yes gives true; whatever else the prompter returns counts as a refusal, so callers can stop
// on false.
bool gbAsk(Prompter& prompter, Tone tone, const std::string& text, Answer defaultAnswer) {
  return prompter.ask(
             {tone, gzWizardCaption(), QString::fromStdString(text), {Answer::Yes, Answer::No}, defaultAnswer}) ==
         Answer::Yes;
}

namespace {

const char kMismatch[] = "The confirm field does not match the password field!";
const char kNoUsername[] = "You must enter a username!";
const char kNetworkFailure[] = "Network failure when testing settings!";

// Only the low 16 bits are printed, so a negative code stays four digits wide: 80 gives 0x0050 and
// -1 gives 0xFFFF, not 0xFFFFFFFF.
std::string hex4(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code) & 0xFFFFu);
  return text;
}

// Server and port come from the answers, not from page fields, so the server page must have stored
// them first. The encryption answers are laid over a copy of the page's options, which leaves the
// page's own options unchanged.
LdapProbeSettings ldapSettings(const WizardData& data, const DirectorySettings& options) {
  LdapProbeSettings s;
  s.server = data.ldapServer;
  s.port = data.ldapPort;
  s.connection = options;
  gui::wizard::gvApplyWizardEncryption(data, s.connection);
  return s;
}

// The messages of a refused bind, shared by the user and context pages.
std::string bindFailure(int rc, const std::string& server, const std::string& context) {
  // The cases with a remedy of their own come first; whatever none of them recognises ends as the
  // general username or password message at the bottom.
  if (rc == gui::accounts::kLdapEmptyPassword)
    return "You must enter a password! The directory account is tested with its password.";
  if (rc == LDAP_CONFIDENTIALITY_REQUIRED)
    return "The connection to \"" + server +
           "\" is not encrypted (no StartTLS, no ldaps), and sending the password in clear is not allowed. "
           "Enable StartTLS on the directory or use ldaps (port 636); or choose the vaults' own users here and, "
           "after the setup, the directory log-in with an encryption setting that allows the password in clear in "
           "the configuration program's LDAP settings.";
  if (gui::accounts::gbIsLdapNetworkFailure(rc)) return kNetworkFailure;
  if (gui::accounts::gbIsLdapSyntaxFailure(rc))
    return "Context \"" + context + "\" is not written with a valid syntax!";
  // Does not say which of the two is wrong, because a directory commonly reports an unknown
  // account and a wrong password with the same code.
  return "Invalid username and/or password!";
}

}  // namespace

// ---- the summary before Finish, and Cancel ----

QString gzSetupSummary(const WizardData& data, const std::vector<int>& pages) {
  // An answer gets a line only when its page was part of this run; otherwise the text would
  // announce settings the administrator was never asked about.
  auto shown = [&pages](int page) { return std::find(pages.begin(), pages.end(), page) != pages.end(); };
  auto q = [](const std::string& text) { return QString::fromStdString(text); };
  // List entries carry their kind as the first character ("2HOST\\sudo").
  auto accounts = [&q](const std::vector<std::string>& entries) {
    QStringList names;
    // Drops the kind character, so "2HOST\sudo" is shown as HOST\sudo. An entry of one character
    // or none is shown as it is, which also keeps substr away from an empty string.
    for (const std::string& e : entries) names << q(e.size() > 1 ? e.substr(1) : e);
    return names.isEmpty() ? QStringLiteral("(none)") : names.join(QStringLiteral(", "));
  };
  QStringList lines;
  // Both texts go into a single arg call, so a folder name that itself contains "%2" is not taken
  // for the second placeholder.
  if (shown(kPageRootFolder))
    lines << QStringLiteral("Archive root folder: %1%2")
                 .arg(q(data.rootFolder),
                      data.compName == "<local>" ? QString() : QStringLiteral(" (on %1)").arg(q(data.compName)));
  if (shown(kPageAdminPwd))
    lines << (data.adminPassword.empty() ? QStringLiteral("Admin password: none (empty)")
                                         : QStringLiteral("Admin password: set"));
  if (shown(kPageSqlUser))
    lines << (data.sqlUsername.empty() ? QStringLiteral("SQL login of new vaults: none")
                                       : QStringLiteral("SQL login of new vaults: %1").arg(q(data.sqlUsername)));
  if (shown(kPageCVAccess)) {
    lines << QStringLiteral("May create and remove vaults: %1").arg(accounts(data.canCreate));
    lines << QStringLiteral("May attach vaults: %1").arg(accounts(data.canAttach));
  }
  if (shown(kPageLoginType)) {
    const char* kinds[] = {"the vaults' own users", "system accounts", "an LDAP directory"};
    // The index is bounded before the array is read: loginType is a plain number from the answers,
    // and a value above 2 is shown as the vaults' own users instead of reading past the third
    // entry.
    lines << QStringLiteral("Users log in with: %1")
                 .arg(QString::fromLatin1(kinds[data.loginType <= 2 ? data.loginType : 0]));
  }
  // The page having been shown is not enough: after going back and choosing another log-in type
  // its accounts no longer matter, so the type must still be 1. The LDAP lines below ask for type
  // 2 in the same way.
  if (shown(kPageWinSettings) && data.loginType == 1)
    lines << QStringLiteral("System accounts that may log in: %1").arg(accounts(data.winUsers));
  if ((shown(kPageLdapServer) || shown(kPageLdapUser) || shown(kPageLdapContexts)) && data.loginType == 2) {
    if (shown(kPageLdapServer))
      lines << QStringLiteral("LDAP server: %1:%2").arg(q(data.ldapServer)).arg(data.ldapPort);
    if (shown(kPageLdapUser)) lines << QStringLiteral("LDAP account: %1").arg(q(data.ldapUsername));
    if (shown(kPageLdapContexts)) {
      QStringList contexts;
      for (const std::string& c : data.ldapContexts) contexts << q(c);
      lines << QStringLiteral("LDAP contexts: %1").arg(contexts.join(QStringLiteral("; ")));
    }
  }
  QString text = QStringLiteral("Press Finish to apply these settings:\n\n    ") + lines.join(QStringLiteral("\n    "));
  // The root folder this setup registers is named kDefaultRootFolderName on its computer.
  const QString rootFolder =
      shown(kPageRootFolder) ? QString::fromLatin1(kDefaultRootFolderName) : QStringLiteral("ROOT FOLDER");
  // The doubled backslashes print as single ones. Without the root folder page the example reads
  // cvvault install '<local>\ROOT FOLDER\Parts', where ROOT FOLDER stands for the name the
  // administrator has to fill in.
  text += QStringLiteral(
              "\n\nThe server then starts, but it serves no vault until one exists. Vaults already in the root folder "
              "are registered by Finish; to make a new one (here named Parts), run as the service account (or "
              "root):\n\n    cvvault install '%1\\%2\\Parts'\n\n(see cvvault(1)). Every setting can be changed "
              "later in the configuration program, CorvaneGUI.")
              .arg(shown(kPageRootFolder) ? q(data.compName) : QStringLiteral("<local>"), rootFolder);
  return text;
}

bool gbConfirmCancel(Prompter& prompter) {
  return prompter.ask({Tone::Question,
                       gzWizardCaption(),
                       QStringLiteral("Leave the setup? Nothing you entered is applied, and the server stays as it "
                                      "is."),
                       {Answer::Yes, Answer::No},
                       Answer::No}) == Answer::Yes;
}

// ---- Admin password ----

bool AdminPasswordPage::mbNext(WizardData& data, Prompter& prompter) {
  // Compared before the empty check, so a password typed into only one of the two fields is
  // reported as a mismatch and never taken for a wish to have none.
  if (password != confirmation) {
    gvTell(prompter, Tone::Warning, kMismatch);
    return false;
  }
  // blankPassword remembers the consent: after a Yes it is 1, and pressing Next again with empty
  // fields asks nothing. Storing a real password sets it back to 0, so emptying the fields after
  // that asks again.
  if (password.empty() && data.blankPassword == 0) {
    if (!gbAsk(prompter, Tone::Warning,
               "You have not entered a password.\nAre you sure you don't want a password for \"Admin\"?"))
      return false;
    data.blankPassword = 1;
  }
  if (!password.empty()) data.blankPassword = 0;
  data.adminPassword = password;
  return true;
}

// ---- SQL login ----

void SqlUserPage::mvLoad(const WizardData& data) {
  // Only the login comes back from the answers. Both password fields start empty, and mbNext
  // stores what they hold when Next is pressed.
  username = data.sqlUsername;
  password.clear();
  confirmation.clear();
}

bool SqlUserPage::mbNext(WizardData& data, Prompter& prompter) {
  if (username.empty()) {
    gvTell(prompter, Tone::Warning, kNoUsername);
    return false;
  }
  if (password != confirmation) {
    gvTell(prompter, Tone::Warning, kMismatch);
    return false;
  }
  data.sqlUsername = username;
  data.sqlPassword = password;
  return true;
}

// ---- vault access ----

void VaultAccessPage::mvLoad(const WizardData& data, IAccountLookup& lookup) {
  // The indexes handed to the picker are its target lists, and mbNext must read them back with the
  // same constants, or the right to create and the right to attach would change places.
  picker.mvFillAll(lookup);
  picker.mvLoad(kAttach, data.canAttach);
  picker.mvLoad(kCreate, data.canCreate);
}

bool VaultAccessPage::mbNext(WizardData& data, Prompter& prompter) {
  // Both lists are tested before either is stored, so the answers never receive one new list
  // beside an old one.
  if (picker.target(kCreate).empty() || picker.target(kAttach).empty()) {
    gvTell(prompter, Tone::Error,
           "You must choose at least one user with access to create/remove\nvaults and one user with access to "
           "attach to vaults.");
    return false;
  }
  data.canAttach = picker.mvEntries(kAttach);
  data.canCreate = picker.mvEntries(kCreate);
  return true;
}

// ---- log-in type and system accounts ----

void LoginTypePage::mvLoad(const WizardData& data) { choice = static_cast<int>(data.loginType); }

// Call mvLoad or set the choice first: the field starts at -1, which the cast to an unsigned DWORD
// would turn into a huge number.
void LoginTypePage::mvNext(WizardData& data) { data.loginType = static_cast<DWORD>(choice); }

void SystemAccountsPage::mvLoad(const WizardData& data, IAccountLookup& lookup) {
  picker.mvFillAll(lookup);
  picker.mvLoad(0, data.winUsers);
}

bool SystemAccountsPage::mbNext(WizardData& data, Prompter& prompter) {
  // noUsers works as blankPassword does for the Admin page: a Yes sets it to 1 and silences the
  // question, and a list with at least one account sets it back to 0.
  if (picker.target(0).empty() && data.noUsers == 0) {
    if (!gbAsk(prompter, Tone::Error,
               "You have not added any users or groups.\nIf you do not choose any users or groups, \"Admin\" will "
               "be the only user in the Velloran user manager.\n\nDo you wish to continue?"))
      return false;
    data.noUsers = 1;
  }
  if (!picker.target(0).empty()) data.noUsers = 0;
  data.winUsers = picker.mvEntries(0);
  return true;
}

// ---- LDAP ----

DirectorySettings gsWizardDirectoryOptions() {
  DirectorySettings s;
  CRegKey key;
  // When the key cannot be opened, s is returned as constructed, so a computer without these
  // settings gets the defaults and no error.
  if (key.Open(HKEY_LOCAL_MACHINE, gui::accounts::gzLdapUsersKey(), KEY_READ) == ERROR_SUCCESS)
    gvReadDirectoryOptions(key.m_hKey, s);
  return s;
}

void gvApplyWizardEncryption(const WizardData& data, DirectorySettings& options) {
  // What the answers say beyond the defaults (StartTLS when offered, nothing in clear).
  if (data.ldapStartTls == 0) options.startTls = DirectorySettings::StartTls::Off;
  // A value of 1 matches neither test and leaves startTls as the caller passed it. Likewise
  // ldapAllowPlainBind can only add the permission here; 0 leaves the caller's value standing.
  if (data.ldapStartTls == 2) options.startTls = DirectorySettings::StartTls::Required;
  if (data.ldapAllowPlainBind != 0) options.allowPlainBind = true;
}

void LdapServerPage::mvLoad(const WizardData& data) {
  server = data.ldapServer;
  // A port of 0 means none was stored yet, so the field proposes 389, the standard LDAP port.
  port = std::to_string(data.ldapPort == 0 ? 389 : data.ldapPort);
  // The choice is worked out from default settings plus the answers; the page's own options take
  // no part in it.
  DirectorySettings connection;
  gvApplyWizardEncryption(data, connection);
  encryption = gui::accounts::geLdapEncryptionOf(connection);
}

bool LdapServerPage::mbSetEncryption(gui::accounts::LdapEncryption choice, Prompter& prompter) {
  // Choosing the current setting again returns at once, so a warning already accepted is not shown
  // a second time.
  if (choice == encryption) return true;
  if (!gui::accounts::gbAcceptLdapEncryption(prompter, choice, gzWizardCaption())) return false;
  encryption = choice;
  return true;
}

bool LdapServerPage::mbNext(WizardData& data, Prompter& prompter) {
  unsigned long number = 0;
  // The length limit keeps std::stoul from throwing on a number too long for it: five digits give
  // at most 99999. The empty test is needed because all_of is true for an empty text. "70000"
  // passes here and is refused by the range check below.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoul(port);
  if (!digits || number < 1 || number > 65535) {
    gvTell(prompter, Tone::Error, "Please enter an integer between 1 and 65535.");
    return false;
  }
  if (server.empty()) {
    gvTell(prompter, Tone::Error, "You must enter a server name!");
    return false;
  }
  if (!gui::accounts::gbLdapServerNameFound(server)) {
    gvTell(prompter, Tone::Error, "Cannot find the server \"" + server + "\"!");
    return false;
  }
  // The choice travels in the answers once the server answers (StartTls 2, "required",
  // is kept as it was while the choice is "encrypted").
  DWORD startTls = data.ldapStartTls, allowPlainBind = data.ldapAllowPlainBind;
  // Both values are computed anew from the choice, also when Encrypted is chosen over answers that
  // had allowed a plain bind.
  if (encryption != gui::accounts::LdapEncryption::Encrypted || allowPlainBind != 0) {
    startTls = gui::accounts::guiStartTlsValue(encryption);
    allowPlainBind = gui::accounts::guiAllowPlainBindValue(encryption);
  }
  LdapProbeSettings s;
  s.server = server;
  s.port = static_cast<unsigned>(number);
  s.connection = options;
  // With Encrypted chosen, the test runs with the page's options as they are, so a stricter
  // setting held there still applies.
  if (encryption != gui::accounts::LdapEncryption::Encrypted)
    gui::accounts::gvSetLdapEncryption(s.connection, encryption);
  LdapSession session(s);
  const int rc = session.miConnect();
  // Tested before the general failure, since an unreachable server says nothing about whether the
  // port speaks LDAP. No account is needed here: the page connects but does not bind.
  if (gui::accounts::gbIsLdapNetworkFailure(rc)) {
    gvTell(prompter, Tone::Error, kNetworkFailure);
    return false;
  }
  if (rc != LDAP_SUCCESS) {
    gvTell(prompter, Tone::Error,
           "The server \"" + server + "\" is not an LDAP server or the port " + port + " is not used for LDAP!");
    return false;
  }
  // Server, port and encryption are stored together once the connection has succeeded, because the
  // following LDAP pages connect with exactly these values.
  data.ldapServer = server;
  data.ldapPort = static_cast<DWORD>(number);
  data.ldapStartTls = startTls;
  data.ldapAllowPlainBind = allowPlainBind;
  return true;
}

void LdapUserPage::mvLoad(const WizardData& data) {
  context = data.ldapUserContext;
  username = data.ldapUsername;
  password.clear();
  // Cleared so that mbNext tests the stored password until the field is edited.
  passwordEdited = false;
}

bool LdapUserPage::mbNext(WizardData& data, Prompter& prompter) {
  if (context.empty()) {
    gvTell(prompter, Tone::Warning, "You must enter a context!");
    return false;
  }
  if (username.empty()) {
    gvTell(prompter, Tone::Warning, kNoUsername);
    return false;
  }
  // The flag decides, not the text: a field that was edited and then emptied is tested as an empty
  // password and does not fall back on the stored one.
  const std::string pw = passwordEdited ? password : data.ldapPassword;
  LdapSession session(ldapSettings(data, options));
  int rc = session.miConnect();
  if (rc != LDAP_SUCCESS) {
    gvTell(prompter, Tone::Warning,
           gui::accounts::gbIsLdapNetworkFailure(rc)
               ? std::string(kNetworkFailure)
               : "Undefined error when validating username!\nErrorcode: " + std::to_string(rc));
    return false;
  }
  // Bind first: a directory shows its entries to bound accounts only.
  const std::string bindName = gui::accounts::gzLdapBindName("CN=", username, context);
  rc = session.miBind(bindName, pw);
  if (rc != LDAP_SUCCESS) {
    gvTell(prompter, Tone::Warning, bindFailure(rc, data.ldapServer, context));
    return false;
  }
  // The context is looked up before the account, so a wrong context is named as such and not
  // blamed on the username. Only the return code counts here; isUser is not read.
  bool isUser = false;
  rc = session.miIsUserEntry(context, isUser);
  if (rc != LDAP_SUCCESS) {
    std::string text;
    if (gui::accounts::gbIsLdapSyntaxFailure(rc))
      text = "Context \"" + context + "\" is not written with a valid syntax!";
    else if (gui::accounts::gbIsLdapMissingEntry(rc))
      text = "\"" + context + "\" is not a valid context!";
    else if (gui::accounts::gbIsLdapNetworkFailure(rc))
      text = kNetworkFailure;
    else
      text = "Undefined error when validating username!\nErrorcode: " + std::to_string(rc);
    gvTell(prompter, Tone::Warning, text);
    return false;
  }
  rc = session.miIsUserEntry(bindName, isUser);
  if (rc != LDAP_SUCCESS) {
    std::string text;
    if (gui::accounts::gbIsLdapSyntaxFailure(rc))
      text = "\"" + username + "\" is not a valid username!";
    else if (gui::accounts::gbIsLdapNetworkFailure(rc))
      text = kNetworkFailure;
    else
      text = "The user \"" + username + "\" is not a valid user in the context \"" + context + "\".";
    gvTell(prompter, Tone::Warning, text);
    return false;
  }
  data.ldapUserContext = context;
  data.ldapUsername = username;
  data.ldapPassword = pw;
  // From here the stored password is the one just tested, so the typed copy is dropped and another
  // Next uses the answers again.
  passwordEdited = false;
  password.clear();
  return true;
}

void LdapContextsPage::mvLoad(const WizardData& data) {
  contexts.clear();
  // Going through mvAdd drops empty and repeated contexts that the answers may hold.
  for (const std::string& c : data.ldapContexts) mvAdd(c);
}

void LdapContextsPage::mvAdd(const std::string& context) {
  if (context.empty()) return;
  const std::string lower = plat::asciiLower(context);
  // The first spelling wins: with "OU=Sales" listed, adding "ou=sales" changes nothing.
  for (const std::string& c : contexts)
    if (plat::asciiLower(c) == lower) return;
  contexts.push_back(context);
}

void LdapContextsPage::mvRemove(std::vector<int> rows) {
  // Sorting through reverse iterators puts the highest row first, so an erase never shifts a row
  // still to be removed. Rows 0, 2, 2 become 2, 0; without dropping the repeat, the second 2 would
  // delete the row that moved up into its place.
  std::sort(rows.rbegin(), rows.rend());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  for (int i : rows)
    if (i >= 0 && static_cast<size_t>(i) < contexts.size()) contexts.erase(contexts.begin() + i);
}

bool LdapContextsPage::mbNext(WizardData& data, Prompter& prompter) {
  // Returning false without a message keeps the page open, so the administrator sees the context
  // in the list; the next press, with the field now empty, runs the checks.
  if (!toAdd.empty()) {
    mvAdd(toAdd);
    toAdd.clear();
    return false;
  }
  LdapSession session(ldapSettings(data, options));
  int rc = session.miConnect();
  if (gui::accounts::gbIsLdapNetworkFailure(rc)) {
    gvTell(prompter, Tone::Warning, kNetworkFailure);
    return false;
  }
  if (rc != LDAP_SUCCESS) {
    gvTell(prompter, Tone::Error, "Undefined error when connecting to LDAP server!\nErrorcode: " + std::to_string(rc));
    return false;
  }
  // Binds before the lookups, with the account from the answers, because a directory may hide its
  // entries from a connection that has not bound.
  rc = session.miBind(gui::accounts::gzLdapBindName("CN=", data.ldapUsername, data.ldapUserContext), data.ldapPassword);
  if (rc != LDAP_SUCCESS) {
    gvTell(prompter, Tone::Warning, bindFailure(rc, data.ldapServer, data.ldapUserContext));
    return false;
  }
  if (contexts.empty()) {
    gvTell(prompter, Tone::Error, "You must enter at least one context!");
    return false;
  }
  std::string report;
  for (const std::string& context : contexts) {
    bool isUser = false;
    rc = session.miIsUserEntry(context, isUser);
    // A lost connection ends the loop at once; otherwise every remaining context would be listed
    // as bad although none was examined.
    if (gui::accounts::gbIsLdapNetworkFailure(rc)) {
      gvTell(prompter, Tone::Error, std::string(kNetworkFailure) + "\n");
      return false;
    }
    // A context passes only when it exists and is not a user. Below this line a success code can
    // therefore only mean that the context is a user.
    if (rc == LDAP_SUCCESS && !isUser) continue;
    report += "\n    ";
    if (gui::accounts::gbIsLdapSyntaxFailure(rc))
      report += "Bad syntax\t\t: ";
    else if (gui::accounts::gbIsLdapMissingEntry(rc))
      report += "Does not exist\t\t: ";
    else if (rc == LDAP_SUCCESS)
      report += "Context is a user\t\t: ";
    else
      report += "Undefined error " + hex4(rc) + "\t: ";
    report += context;
  }
  // One bad context refuses the whole list, so the answers never receive a part of it.
  if (!report.empty()) {
    gvTell(prompter, Tone::Error, "The following contexts are invalid:\n" + report);
    return false;
  }
  data.ldapContexts = contexts;
  return true;
}

}  // namespace gui::wizard
