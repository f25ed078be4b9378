// Accounts of this computer by name, through the system's account database (NSS: the
// local files, LDAP, winbind or whatever the machine is set up with). The look-ups run
// on a stack of the size those modules are written for (ForeignStack.h), whatever the
// caller's thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace plat {

// The user id of an account name; false when the database knows no such user.
// "SYSTEM" (letter case aside), when no account has that name, is the account the
// installed service runs as: root.
bool userIdOf(const std::string& name, uid_t& uid);
// The group id of a group name; false when the database knows no such group.
bool groupIdOf(const std::string& name, gid_t& gid);
// The name of a user id or a group id; empty when the database knows no such account.
std::string userNameOf(uid_t uid);
std::string groupNameOf(gid_t gid);

}  // namespace plat
