// The password of the own user "Admin" (the value Admin of VelloranUsers, under the
// server key for the default or under a vault's key, names the secret that holds it),
// changed without a window.
//
// Rules:
//   - The old password must be typed and match the stored one. When a password is
//     stored but cannot be read, the change is refused with a message: an unreadable
//     secret must not let anyone set a new password with an empty old one. Only when
//     no password was ever stored is the old field to be left empty.
//   - The new password must equal its confirmation; an empty one is asked about
//     ("Are you sure you do not want a password?", No keeps the dialog open).
//   - The new password goes to the secret store, under the name Admin holds (a new
//     name, written to Admin, when it holds none); every typed password and the stored
//     one are wiped from memory when the change is done or dropped, and none is ever
//     shown.
// QtCore only; the dialog is in SettingsDialogs.h.
#pragma once

#include <string>

#include "kit/Prompter.h"

namespace gui::accounts {

class AdminPasswordChange {
 public:
  // `ownerKey`: the key that holds VelloranUsers (kServerKey, or a vault's key).
  AdminPasswordChange(std::string ownerKey, Prompter& prompter);
  ~AdminPasswordChange();  // wipes every password it holds
  AdminPasswordChange(const AdminPasswordChange&) = delete;
  AdminPasswordChange& operator=(const AdminPasswordChange&) = delete;

  // Reads the stored password (if any).
  void mvLoad();
  // A password is stored (Admin names a secret) but the secret cannot be read.
  bool mbStoredUnreadable() const { return unreadable_; }

  // The typed fields; the dialog fills them from its password edits.
  std::string oldPassword, newPassword, confirmation;

  // OK: the checks above in order (each failure told, false), then the store; the
  // failure to store tells "Failed to save "Admin" password." and answers false. True
  // when the new password is stored; the typed fields are wiped then.
  bool mbOk();

 private:
  std::string ownerKey_;
  Prompter& prompter_;
  std::string stored_;
  std::string guid_;
  bool unreadable_ = false;
};

}  // namespace gui::accounts
