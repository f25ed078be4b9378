// Fuzz target of the reading of a users file that another server sent
// (UserFileCodec::mvRead: size bound, decryption, layout, administrator check) and of
// the merge that carries this server's change into it (gvMergeUsers).
//
// Input: two little-endian uint16 lengths, then the plain bytes of the base and of the
// local generation (read with the layout reader, as this server's own files), then the
// plain bytes of the other server's file, which are encrypted with the vault's key and
// read through the codec, as a fetched file is. A refusal of the fetched file must be a
// ComError; a merge must keep every own user added or re-passworded here as this server
// has it, keep every other user of the newer file as it is there unless it was removed
// here, and what the codec writes of it must read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Blob.h"
#include "UserFileCipher.h"
#include "UsersFile.h"
#include "peersync/UserFileMerge.h"
#include "platform/Errors.h"
#include "platform/Text.h"

namespace {

constexpr const char* kVaultId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "UserFileMergeFuzz: %s\n", what);
  std::abort();
}

bool readPlain(const uint8_t* data, size_t size, UsersFileContent& content) {
  Blob plain;
  plain.mvWrite(data, static_cast<uint32_t>(size));
  plain.mvSetPosition(0);
  return SUCCEEDED(ghReadUsersFileContent(plain, content));
}

const OwnUser* find(const UsersFileContent& c, const std::string& name) {
  for (const OwnUser& u : c.ownUsers)
    if (plat::iequals(u.name, name)) return &u;
  return nullptr;
}

// Two own users of one name (in any letter case): the reader takes such a file, and the
// merge keeps the first of them, so the checks below, which look users up by name,
// are not made for it.
bool hasTwins(const UsersFileContent& c) {
  for (size_t i = 0; i < c.ownUsers.size(); ++i)
    for (size_t j = i + 1; j < c.ownUsers.size(); ++j)
      if (plat::iequals(c.ownUsers[i].name, c.ownUsers[j].name)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 1u << 20) return 0;
  const size_t baseSize = data[0] | (data[1] << 8), localSize = data[2] | (data[3] << 8);
  if (4 + baseSize + localSize > size) return 0;
  const uint8_t* base = data + 4;
  const uint8_t* local = base + baseSize;
  const uint8_t* remote = local + localSize;
  const size_t remoteSize = size - 4 - baseSize - localSize;

  WipedUsers b, l, r, merged;
  if (!readPlain(base, baseSize, b.content) || !readPlain(local, localSize, l.content)) return 0;

  // The other server's bytes as they come over the wire: encrypted with the vault's key.
  Blob wire;
  if (remoteSize) wire.mvWrite(remote, static_cast<uint32_t>(remoteSize));
  wire.mvSetPosition(0);
  UserFileCipher(kVaultId).mvEncrypt(wire);
  const std::string fetched(reinterpret_cast<const char*>(wire.mpGetData()), wire.miGetLength());
  const UserFileCodec codec(kVaultId);
  try {
    codec.mvRead(fetched, r.content);
  } catch (const plat::ComError&) {
    return 0;  // refused: nothing of it is used
  }
  if (!find(r.content, std::string(kAdministratorName))) fault("a file without administrator was taken");

  gvMergeUsers(b.content, l.content, r.content, merged.content);
  if (hasTwins(b.content) || hasTwins(l.content) || hasTwins(r.content)) return 0;
  for (const OwnUser& u : l.content.ownUsers) {
    const OwnUser* before = find(b.content, u.name);
    // Names are one in any letter case: a user whose name changed its case alone, with
    // the same password, was not changed here.
    if (before && before->passwordKey == u.passwordKey && before->password == u.password) continue;
    const OwnUser* m = find(merged.content, u.name);
    if (!m || m->passwordKey != u.passwordKey || m->password != u.password)
      fault("a user added or re-passworded here was not carried");
  }
  for (const OwnUser& u : r.content.ownUsers) {
    const OwnUser* before = find(b.content, u.name);
    const OwnUser* here = find(l.content, u.name);
    const bool changedHere = before ? !(here && *here == *before) : here != nullptr;
    if (changedHere) continue;
    const OwnUser* m = find(merged.content, u.name);
    if (!m || !(*m == u)) fault("another server's user was lost or changed");
  }
  for (const OwnUser& u : b.content.ownUsers) {
    if (find(l.content, u.name)) continue;
    const OwnUser* there = find(r.content, u.name);
    if (there && *there == u && find(merged.content, u.name)) fault("a user removed here came back");
  }

  // What is published of the merge reads back as it was. A file of Windows accounts
  // only carries the administrator alone.
  if (!(merged.content.connectType & settings::kConnectOwn)) return 0;
  std::string bytes;
  try {
    bytes = codec.mzWrite(merged.content);
  } catch (const plat::ComError&) {
    return 0;  // not writable (the sync then fails with the code)
  }
  WipedUsers again;
  try {
    codec.mvRead(bytes, again.content);
  } catch (const plat::ComError&) {
    if (find(merged.content, std::string(kAdministratorName))) fault("a written merge with administrator was refused");
    return 0;
  }
  if (again.content.ownUsers != merged.content.ownUsers) fault("the merged users changed in a round trip");
  return 0;
}
