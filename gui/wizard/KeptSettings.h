// The live settings a setup keeps, and the answers given for them that it would drop.
//
// A setup writes only what the server's settings still lack (a page is needed only while
// its setting is missing) and never replaces a setting that is there: an answer given for
// such a setting is not applied. So that a command-line setup never reports success for
// a request it did not carry out, gvSettingsKept tells, before any answer is kept, which
// of the given answers would not be applied and why:
//   - the account lists (CanCreate, CanAttachTo): given and stored but not the same
//     accounts (letter case aside, in any order; "<this computer>\name" is "name");
//   - the archive root folder: a root folder is configured, and none at the given path;
//   - the default SQL login: one is stored under another name;
//   - the Admin password, the SQL login's password: one is stored; a secret cannot be
//     compared, so it is reported as kept (a note, never a difference).
// A given answer that equals the stored setting is not reported: a script that sets up
// a server twice with the same answers succeeds both times.
//
// The live readers here are also the wizard's page checks (WizardData::mvLoad), so the
// report and the apply decide alike. Key paths are below HKEY_LOCAL_MACHINE; texts
// UTF-8. Qt-free.
#pragma once

#include <string>
#include <vector>

#include "wizard/SetupWizard.h"

// The answers a command line gave; an empty text or list was not given.
struct GivenAnswers {
  std::string rootFolder;              // an absolute path
  bool adminPassword = false;          // a password file was given
  std::string sqlUser;                 // with its password
  std::vector<std::string> canCreate;  // wizard entries (kEntryUser, kEntryLocalGroup + name)
  std::vector<std::string> canAttach;
};

// One given answer that the setup would not apply.
struct KeptSetting {
  SetupAnswer answer;   // which answer; each command names it by its own option
  std::string setting;  // the setting as an administrator finds it: "the server key's CanCreate lists"
  std::string holds;    // what it holds now, never a secret; empty for a password
  bool differs = true;  // false: a password, kept without a comparison (a note only)
  std::string change;   // how to change the setting instead
};

// The given answers that would not be applied, in the order of the wizard's pages.
std::vector<KeptSetting> gvSettingsKept(const GivenAnswers& given);

// The form SilentInstallChecked tells a kept setting in; its texts point into `kept`.
SetupKeptAnswer goToldAnswer(const KeptSetting& kept);

// How a command that runs a setup names a kept answer on standard error, `option` being
// its own switch for the answer (every such command says it alike):
//   "<program>: <option> not applied: <setting> holds <holds>; <change>"
//   "<program>: note: <option> not applied: <setting> stays as stored (it is not compared); <change>"
std::string gzKeptAnswerLine(const std::string& program, const std::string& option, const SetupKeptAnswer& kept);
// The last line after a differing answer: "<program>: nothing was written: ...".
std::string gzNothingWrittenLine(const std::string& program);

// ---- the live checks ----

// The paths of the archive root folders configured on any computer (a folder key below
// Computers\<computer> with a path), in key order.
std::vector<std::string> gvConfiguredRootFolders();
// True when the own user Admin has a password (an empty one confirmed counts).
bool gbAdminPasswordStored();
// True when a default SQL login is stored (its name and its password's name); its name
// goes to `name`.
bool gbSqlLoginStored(std::string* name = nullptr);
// The entries (kEntryUser, kEntryLocalGroup, kEntryGroup + name) of the account lists of
// `keyPath` (gui/settings/AccountLists.h's key paths); empty when there are none.
std::vector<std::string> gvStoredAccountEntries(const std::string& keyPath);
// True when both lists hold the same accounts: the same kind and name, letter case aside,
// in any order, duplicates counting once; a name qualified with this computer's name
// equals the bare name.
bool gbSameAccountEntries(const std::vector<std::string>& a, const std::vector<std::string>& b);
