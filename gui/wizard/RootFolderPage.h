// The archive root folder page and its share account dialog, without a window.
//
// A folder on this computer is an absolute path: when it does not exist the page asks
// to create it (one level; a folder the page accepted before, createPath, is taken
// without asking again; the folder made is the state root owner's, as the apply makes
// it; one that cannot be made is told with the system's reason, in New Root Folder's
// words, kit/ServiceAccountAccess.h); then the nearest existing folder is examined: the service
// account needs full access to it and to what others make in it later (its POSIX ACLs,
// folgard::gbHasFullAccess: an entry that names the account with fewer rights is never
// outweighed by everyone's access). When it lacks that, the page asks whether access is
// to be added when the answers are applied (setSystem).
//
// A folder on another computer ("//server/share/path") needs an account that reaches
// the share: the one typed before when it still works; else, after the network-traffic
// question, the account kept for that computer (Computers\<server>) when it works, or
// one typed into the share account dialog, which is kept with the answers and applied
// with them.
#pragma once

#include <functional>
#include <string>

#include "kit/Prompter.h"

class WizardData;

namespace gui::wizard {

// The share account dialog: an account name and password that must reach the share.
struct ShareAccountDialog {
  std::string path;      // the remote folder
  std::string username;  // starts as the account running the wizard
  std::string password;
  explicit ShareAccountDialog(std::string remotePath);
  // The explanation shown above the fields.
  std::string mzExplanation() const;
  // OK: refuses an empty name and an account the share refuses (told through the
  // prompter); true when the account reaches the share.
  bool mbOk(Prompter& prompter);
};

// Shows the dialog; false when the administrator cancels it.
using ShareAccountAsker = std::function<bool(ShareAccountDialog& dialog)>;

// Server and share of "//server/share/...": false for a path of another form.
bool gbSplitSharePath(const std::string& path, std::string& server, std::string& share);

struct RootFolderPage {
  std::string folder;
  // The account the service runs as (data.serviceAccount, else gzServiceAccountName():
  // the state root's owner, or this process's account where the root is not made yet).
  std::string serviceAccount;
  void mvLoad(const WizardData& data);
  bool mbNext(WizardData& data, Prompter& prompter, const ShareAccountAsker& askShareAccount);
};

}  // namespace gui::wizard
