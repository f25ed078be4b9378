// Carrying this server's own change of the vault's user lists into a newer users file
// that another server published meanwhile, so that neither change is lost.
//
// A change made here is what the lists here (`local`) differ in from the generation
// this server last held (`base`); the other servers' changes are what the newer file
// (`remote`) differs in from that base. The merge keeps the remote file and makes this
// server's changes again on top of it, entry by entry:
// - an own user (by name, in any letter case) that `local` added, removed or
//   re-passworded is taken as `local` has it; every other own user as `remote` has it;
// - an entry of a Windows list that `local` added is added, one it removed is removed;
//   the rest of the list is `remote`'s;
// - the log-in kind (connect type) is `local`'s when it changed here, else `remote`'s.
// When both changed the same user, this server's change wins: it is the later one,
// made on top of a file that did not hold it yet.
//
// UserFileCodec reads and writes the file's bytes with the vault's cipher and layout
// (vaultcontrol's UsersFile.h and UserFileCipher.h), so that the three generations can
// be compared entry by entry. Passwords are wiped when a content goes.
#pragma once

#include <string>

#include "UsersFile.h"

// A UsersFileContent whose passwords are wiped when it goes.
struct WipedUsers {
  UsersFileContent content;
  WipedUsers() = default;
  WipedUsers(const WipedUsers&) = delete;
  WipedUsers& operator=(const WipedUsers&) = delete;
  ~WipedUsers();
};

// The merge above. `base`, `local` and `remote` are not changed.
void gvMergeUsers(const UsersFileContent& base, const UsersFileContent& local, const UsersFileContent& remote,
                  UsersFileContent& merged);

class UserFileCodec {
 public:
  // `vaultId`: the vault identifier text the file's key is made from (the "VaultID"
  // property as the vault control module gives it).
  explicit UserFileCodec(std::string vaultId) : vaultId_(std::move(vaultId)) {}
  // Decrypts and reads a whole file. A file that does not decrypt or read, or names no
  // administrator, throws E_ZLC_IO_ERROR (or the cipher's code).
  void mvRead(const std::string& bytes, UsersFileContent& content) const;
  // Writes and encrypts the content; its failures throw.
  std::string mzWrite(const UsersFileContent& content) const;

 private:
  std::string vaultId_;
};
