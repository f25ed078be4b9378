/*
 * Merges three generations of a vault's user lists and converts between such lists and the
 * encrypted bytes of a users file. A caller decodes each generation with mvRead, combines them
 * with gvMergeUsers and encodes the result with mzWrite. Names and list entries are compared
 * without regard to letter case throughout. Both codec directions hold the plain content in a Blob
 * for a while, and each wipes it on every way out, also when something throws.
 */
#include "peersync/UserFileMerge.h"

#include <string.h>  // explicit_bzero

#include <algorithm>

#include "Blob.h"
#include "UserFileCipher.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace {

// The result points into `users` and is valid only until that vector changes; null means no such
// user.
const OwnUser* findUser(const std::vector<OwnUser>& users, const std::string& name) {
  for (const OwnUser& u : users)
    if (plat::iequals(u.name, name)) return &u;
  return nullptr;
}

bool sameUser(const OwnUser* a, const OwnUser* b) {
  // Absent on both sides counts as the same; absent on one side only is a difference, which is how
  // additions and removals show up as changes.
  if (!a || !b) return a == b;
  return plat::iequals(a->name, b->name) && a->passwordKey == b->passwordKey && a->password == b->password;
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return plat::iequals(e, entry); });
}

// With base {A, B}, local {A, C} and remote {A, B, D} the result is {A, D, C}: B was removed here,
// D was added there, C was added here. Entries that differ only in case are kept once, in the
// spelling met first.
std::vector<std::string> mergeList(const std::vector<std::string>& base, const std::vector<std::string>& local,
                                   const std::vector<std::string>& remote) {
  std::vector<std::string> out;
  for (const std::string& r : remote)
    if (!(contains(base, r) && !contains(local, r)) && !contains(out, r)) out.push_back(r);  // removed here: out
  for (const std::string& l : local)
    if (!contains(base, l) && !contains(out, l)) out.push_back(l);  // added here: in
  return out;
}

void wipeBlob(Blob& b) {
  // Wipes the whole capacity, as earlier, longer content may lie beyond the current length, and
  // does so before mvClear, while the buffer can still be reached.
  if (b.mpGetData() && b.miGetCapacity()) ::explicit_bzero(b.mpGetData(), b.miGetCapacity());
  b.mvClear();
}

}  // namespace

WipedUsers::~WipedUsers() {
  for (OwnUser& u : content.ownUsers) plat::wipeSecret(u.password);
}

void gvMergeUsers(const UsersFileContent& base, const UsersFileContent& local, const UsersFileContent& remote,
                  UsersFileContent& merged) {
  // The result is emptied before the inputs are read, so `merged` must not be one of the three
  // inputs.
  merged = UsersFileContent{};
  merged.formatVersion = kUsersFileFormatVersion;
  merged.connectType = local.connectType != base.connectType ? local.connectType : remote.connectType;
  // Own users: remote's order, then the users added here in local's order.
  auto changedHere = [&](const std::string& name) {
    // A user in neither base nor local counts as unchanged, so one that only remote has is kept.
    return !sameUser(findUser(base.ownUsers, name), findUser(local.ownUsers, name));
  };
  for (const OwnUser& r : remote.ownUsers) {
    if (findUser(merged.ownUsers, r.name)) continue;
    if (!changedHere(r.name)) {
      merged.ownUsers.push_back(r);
    } else if (const OwnUser* l = findUser(local.ownUsers, r.name)) {
      merged.ownUsers.push_back(*l);  // re-passworded here
    }                                 // else removed here
  }
  // A user unchanged here but missing from remote was removed there and stays out.
  for (const OwnUser& l : local.ownUsers)
    if (!findUser(merged.ownUsers, l.name) && changedHere(l.name) && !findUser(remote.ownUsers, l.name))
      merged.ownUsers.push_back(l);  // added here (or re-passworded here and removed there)
  // Windows lists.
  merged.hasWindowsLists = remote.hasWindowsLists || (local.hasWindowsLists && !base.hasWindowsLists);
  // If remote dropped lists that base had, they stay dropped even though local still has them.
  if (merged.hasWindowsLists) {
    merged.windowsLists.groups =
        mergeList(base.windowsLists.groups, local.windowsLists.groups, remote.windowsLists.groups);
    merged.windowsLists.localGroups =
        mergeList(base.windowsLists.localGroups, local.windowsLists.localGroups, remote.windowsLists.localGroups);
    merged.windowsLists.users = mergeList(base.windowsLists.users, local.windowsLists.users, remote.windowsLists.users);
  }
}

void UserFileCodec::mvRead(const std::string& bytes, UsersFileContent& content) const {
  if (bytes.empty() || bytes.size() > kMaxUsersFileSize + 8)
    plat::throwComError(E_ZLC_IO_ERROR, "The users file is empty or too large.");
  Blob data;
  // Declared after `data`, so it is destroyed first and the wipe runs while the Blob still exists.
  struct Wipe {
    Blob& b;
    ~Wipe() { wipeBlob(b); }
  } wipe{data};
  data.mvWrite(bytes.data(), static_cast<uint32_t>(bytes.size()));
  data.mvSetPosition(0);
  UserFileCipher(vaultId_).mvDecrypt(data);
  const HRESULT hr = ghReadUsersFileContent(data, content);
  if (FAILED(hr)) plat::throwComError(hr, "The users file could not be read.");
  bool admin = false;
  for (const OwnUser& u : content.ownUsers) admin = admin || plat::iequals(u.name, kAdministratorName);
  // By now `content` is filled, so after a throw the caller must not use what it holds.
  if (!admin) plat::throwComError(E_ZLC_IO_ERROR, "The users file names no administrator.");
}

std::string UserFileCodec::mzWrite(const UsersFileContent& content) const {
  Blob data;
  struct Wipe {
    Blob& b;
    ~Wipe() { wipeBlob(b); }
  } wipe{data};
  const HRESULT hr = ghWriteUsersFileContent(content, data);
  if (FAILED(hr)) plat::throwComError(hr, "The merged users file could not be written.");
  UserFileCipher(vaultId_).mvEncrypt(data);
  // The length is taken after the encryption, which works in place and may change it. It is passed
  // explicitly because encrypted bytes can contain zeros.
  return std::string(reinterpret_cast<const char*>(data.mpGetData()), data.miGetLength());
}
