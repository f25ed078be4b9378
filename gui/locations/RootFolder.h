// A new archive root folder, without a window: a named folder in which the server makes
// the folders of new vaults.
//
// Create, in order (each failure is told and changes nothing after it):
// 1. a name and a path are both given; the path is absolute or a network path;
// 2. the name is not in the computer's "Folders" list (Computers\<computer>; the
//    computer is "<local>" for a folder on this one, else the host of the network path);
// 3. the folder: a network path needs the host's account (the credential dialog, when
//    the host is not yet listed in Computers "Folders"), after the network-traffic
//    question; a local folder that does not exist is made (every missing level, after
//    one question); the service account gets full access to the folder tree (Folgard,
//    kit/ServiceAccountAccess.h) after a question when it lacks it. Where this account
//    may not make the folder or give the access and a new-folder route is set (below),
//    the service account does both through it. A folder
//    that cannot be made, or access that cannot be given, is told with the system's
//    reason;
// 4. registration: the name joins the computer's "Folders" list and its key's default
//    value is the path;
// 5. vaults that lie in the folder already are registered (gbRegisterExistingVaults).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kit/Prompter.h"
#include "platform/Types.h"

namespace gui::locations {

class CredentialForm;

// The first of "New Archive Folder", "New Archive Folder (2)", "(3)", ... that is not in
// `taken` (compared without regard to case).
std::string gzProposeRootFolderName(const std::vector<std::string>& taken);
// The same against the "Folders" list of Computers\<computer>.
std::string gzProposeRootFolderName(const std::string& computer);

// True when the folder holds a vault's settings file "*.keshdb" that says it is a vault
// this server can serve: [General] FileVersion empty or other than "34.2", or "34.2"
// with a [General] Server entry.
bool gbHoldsVaultDatabase(const std::string& folder);

struct VaultRegistration {
  std::vector<std::string> registered;  // now under Vaults\<name>
  std::vector<std::string> skipped;     // a vault of that name is registered already
};
// Registers the vaults in the sub-folders of `folder` (the root folder `name` of
// `computer`): each gets Vaults\<name> (default value "<folder>/<name>/<name>.keshdb")
// and its name in the root folder key's "Vaults" list, the key the server and the
// folder tree read (Computers\<computer>\<name>). A name that is registered already is
// skipped and keeps its path: an existing vault is never re-pointed. False when the
// registry refuses a write.
bool gbRegisterExistingVaults(const std::string& computer, const std::string& name, const std::string& folder,
                              VaultRegistration& result);

// The road of a new local root folder where this process may not make it itself: on an
// installed server the folder is made (every missing level) and given the service
// account's full access by the service account, through the configuration program's
// privileged road (app/PrivilegedHelper.h installRoutes: the helper's new-folder verb),
// the same rule as the registry's writes. While a route is set, New Root Folder uses it
// for a local folder this account may not make, or not give the service account's
// access to. S_OK or the failure's code.
using NewFolderRoute = std::function<HRESULT(const std::string& path)>;
void gvSetNewFolderRoute(NewFolderRoute route);  // empty: made in this process

class RootFolderPresenter {
 public:
  // Shows the credential dialog for a remote host; false when cancelled.
  using CredentialAsker = std::function<bool(CredentialForm& form)>;

  // `computer` is the one selected in the folder tree ("<local>" for this one).
  RootFolderPresenter(Prompter& prompter, std::string computer = "<local>");

  std::string name;  // proposed on construction
  std::string path;

  void mvSetCredentialAsker(CredentialAsker asker) { askCredential_ = std::move(asker); }
  // The account that must get full access (default: the account the service runs as).
  void mvSetServiceAccount(std::string account) { serviceAccount_ = std::move(account); }

  bool mbCreate();
  const std::string& mzComputer() const { return computer_; }
  const VaultRegistration& moVaults() const { return vaults_; }

 private:
  bool prepareFolder();
  // Writes the folder's keys (inside the caller's transaction).
  bool registerFolder();
  // Removes the folders this creation made (deepest first).
  void undoFolder();

  Prompter& prompter_;
  std::string computer_;
  std::string serviceAccount_;
  CredentialAsker askCredential_;
  VaultRegistration vaults_;
  std::vector<std::string> made_;  // the folders this creation made, outermost first
};

}  // namespace gui::locations
