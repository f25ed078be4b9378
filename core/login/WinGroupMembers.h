// The groups a group-member listing walks (LoginConnection::mvGetWinGroupUsers,
// gvExpandWinGroupMembers): a group entry of the global catalog, whose members are the
// distinguished names of its "member" attribute, or a group of the system's account
// database (NSS), whose members are the accounts that list it and those whose primary
// group it is.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The deepest nesting of groups a listing follows (the group asked for is depth 0).
inline constexpr int kMaxGroupNesting = 32;
// The most members one listing reads, over all the groups it walks.
inline constexpr size_t kMaxGroupMembers = 100000;
// Members are read in batches of this many, in parallel within a batch.
inline constexpr size_t kGroupMemberBatch = 100;

// One member as the walk reads it.
struct WinGroupMember {
  enum class Kind { Other, User, Group };
  Kind kind = Kind::Other;
  std::string accountName;  // empty when it cannot be read
  std::string domain;       // the member's domain, for "DOMAIN\name" texts
  std::string fullName;     // empty when it has none
  std::string mail;
  bool disabled = false;
};

class WinGroupObject {
 public:
  virtual ~WinGroupObject() = default;
  // Names the group within one listing, so that no group is walked twice.
  virtual std::string mzIdentity() const = 0;
  // Whether the account (a name without domain) is a direct member.
  virtual bool mbIsMember(const std::string& accountName) = 0;
  // The direct members' references, in stored order, at most `limit`.
  virtual std::vector<std::string> mvMembers(size_t limit) = 0;
  // Reads one member; called from several threads at once, each for a member of its own.
  virtual WinGroupMember msReadMember(const std::string& reference) = 0;
  // A member that is a group, opened for the walk; null when it cannot be.
  virtual std::unique_ptr<WinGroupObject> mpOpenGroup(const std::string& reference) = 0;
};

// The group of that name in the system's account database; null when there is none.
std::unique_ptr<WinGroupObject> gpOpenLocalGroup(const std::string& groupName);
