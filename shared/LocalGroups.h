// The members of a group of this computer's account database (NSS: the local files or
// whatever the machine is set up with): the accounts that list the group as a
// supplementary one, then those whose primary group it is (the database does not list
// those as members), each once, in the database's order. Shared by the group listings
// of the log-ins and the group expansion of the directory synchronisation.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// False when the database knows no group of that name. At most `limit` names, and at
// most `limit` accounts are walked for the primary-group members. Runs the look-ups on
// the stack their modules are written for (platform/ForeignStack.h).
bool gbLocalGroupMemberNames(const std::string& group, std::vector<std::string>& names, size_t limit);
