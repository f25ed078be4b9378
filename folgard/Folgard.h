// Folgard: grants, changes or takes away one account's access to a file, a folder, the
// matches of a name pattern, or a whole folder tree, on the POSIX ACLs of the files.
//
// The callers (the configuration program and the setup wizard) give the service account
// full access to a new archive root and everything below it:
//   ModifyAces(folder, 2, 0x18, account, 0x1F01FF)
#pragma once

#include <sys/acl.h>

#include <cstdint>

#include "platform/Types.h"

// Entry modes (flags & 0x0F).
constexpr uint32_t kAceModeSet = 1;     // the account's entry becomes exactly the given rights
constexpr uint32_t kAceModeRevoke = 2;  // the account's entries go
constexpr uint32_t kAceModeDeny = 4;    // the account gets an entry without rights (users only)
constexpr uint32_t kAceModeMerge = 8;   // the given rights are added to the account's entry
// Walk the tree below a folder, or every subfolder for a pattern.
constexpr uint32_t kAceFlagRecurse = 0x10;
// Skip an item whose ACL cannot be read or written for lack of rights (5) or because it
// is busy (32), instead of ending the call.
constexpr uint32_t kAceFlagSkipDenied = 0x20;

constexpr uint32_t GENERIC_ALL = 0x10000000;
constexpr uint32_t FILE_ALL_ACCESS = 0x001F01FF;

namespace folgard {

// The ACL permissions (ACL_READ, ACL_WRITE, ACL_EXECUTE) that an access mask gives
// (see the table in Folgard.cpp).
acl_perm_t permissionsOfMask(uint32_t mask);

// The permissions a grant gives on a folder: reading (listing) or writing (adding and
// removing entries) a folder includes entering it (ACL_EXECUTE, search), which POSIX
// asks for separately, as an account may pass through any folder where these rights
// come from. Without it a read grant on a tree would open no file in it.
acl_perm_t permissionsOnFolder(acl_perm_t permissions);

}  // namespace folgard

// Rewrites the ACLs of the items that `path` names for the account `trustee` (a user,
// else a group, of the system's account database).
//
// path: a file or folder, or a pattern with "*" and "?" in its last component; relative
//   paths are taken from the current folder. Symbolic links are never followed (a path
//   whose last component is one changes nothing and gives 1921) and the walk stays on
//   the file system of the item or folder it starts in.
// keepOrReplace: 1 drops the other accounts' and groups' entries of each item; any
//   other value keeps them. The owner's and others' entries are never changed, and
//   every entry kept gives what it gave before: the ACL's mask rises only for a grant
//   beyond it, and then the entries it bounded (the owning group's and the named ones)
//   are first cut to what it let through.
// flags: the entry mode (bits 0-3) and kAceFlagRecurse / kAceFlagSkipDenied.
// mask: the rights (0 stands for GENERIC_ALL, and with mode 1 turns it into mode 4);
//   on a folder a grant of reading or writing includes entering it.
//
// Folders get the entry in their default ACL too, so what is made in them later
// inherits it. Returns 0 or a Win32 error code: 2/3 a missing path, 5 no right to
// change an item, 13 an ACL that cannot be stored, 50 a deny for a group, 87 an
// unknown mode or no account name, 123 a path too long or unusable, 1332 an account the
// database does not know, 1350 a file system without ACLs. Items changed before a
// failure stay changed. The strings stay the caller's.
extern "C" DWORD ModifyAces(const char* path, int keepOrReplace, uint32_t flags, const char* trustee, uint32_t mask);
