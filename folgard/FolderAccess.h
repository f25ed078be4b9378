// What an account may do in a folder by its POSIX ACLs, as the kernel decides it, and
// what a new item made in the folder gives it by the folder's default ACL. The setup
// wizard and the configuration program ask this before they accept an archive root
// folder: the service account needs full access to the folder and to what others make
// in it later.
#pragma once

#include <string>

namespace folgard {

// Permission bits: 4 read, 2 write, 1 enter (execute).
inline constexpr int kAccessAll = 7;

struct FolderAccess {
  bool known = false;       // the account and the ACLs could be read
  int access = 0;           // on the folder itself (its access ACL)
  int inherited = 0;        // on a new item made in it by another account (its default ACL; 0 without one)
  bool hasDefault = false;  // the folder has a default ACL
  bool owner = false;       // the account owns the folder
};

// The access of `account` (a user name of the account database) to `folder`: the ACL
// evaluation of POSIX (owner, then a named user's entry within the mask, then the
// owning and named groups of the account within the mask, then others), so an entry
// that names the account with fewer rights wins over a wider entry for others. The
// superuser has all access. For a new item the account is taken as not its owner.
FolderAccess gsFolderAccess(const std::string& folder, const std::string& account);

// Full access: read, write and enter the folder, and the same on what others make in
// it later. A folder the account owns with full access counts so without a default ACL:
// what the service makes in it is its own, and what the administrators' tools make
// there as root they hand to the service account.
bool gbHasFullAccess(const std::string& folder, const std::string& account);

}  // namespace folgard
