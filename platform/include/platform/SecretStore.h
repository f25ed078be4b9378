// The machine's secret store (the stand-in for LSA private data): one sealed entry per
// name in "<state root>/secrets" (directory 0700, entries 0600), sealed with
// AES-256-GCM under the machine key. The machine key lives in "<state root>/machine.key"
// (0600) unless CORVANE_MACHINE_KEY names another file; it is made on the first store.
#pragma once

#include <string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Types.h"

namespace plat {

// Names are GUID texts (36 characters, 8-4-4-4-12 hexadecimal; any letter case, no
// braces), or such a text with its characters in reverse order (12-4-4-4-8: a vault's
// type is kept under its VaultID read backwards); another name gives
// HRESULT_FROM_WIN32(ERROR_INVALID_NAME).
// The value is the secret's raw bytes (callers store UTF-16LE text).
//
// Results: S_OK; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) for a name with no entry;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA) for an entry that is damaged or was sealed
// under another machine key; HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) when the store or
// the key cannot be read or written for want of rights; other errno-based codes.
HRESULT secretStore(const std::string& name, const std::vector<uint8_t>& value);
HRESULT secretRetrieve(const std::string& name, std::vector<uint8_t>& value);
HRESULT secretRemove(const std::string& name);

// A number that changes whenever what secretRetrieve gives for `name` may have changed:
// the entry written or removed (by any process: a write replaces the file), or the
// machine key replaced. Made from the two files' identity and change time (two stat
// calls; nothing read or unsealed), so a reader that keeps what it read beside the
// number it took BEFORE reading may use it while the number stays (a server asks for a
// vault's type at every log-in). 0 when it cannot be had (an invalid name, a file that
// cannot be looked at): keep nothing under it.
uint64_t secretVersion(const std::string& name);
// Test hook: from now on counts how many times this process asks the store for entry
// `name` (secretRetrieve, and secretMatches without a route), found or not, from 0; an
// empty name stops the count. secretReadsForTests: the count so far.
void countSecretReadsForTests(const std::string& name);
uint64_t secretReadsForTests();

bool isSecretName(const std::string& name);

// What the store's folder holds, for the clean-up of entries nothing names any more
// (shared/SecretReferences.h): each sealed entry by its name (a file name, lower case),
// and each temporary file of a write that a kill cut off ("<name>.tmp.XXXXXX", see
// writeFileAtomic), with the time of its last change (seconds since 1970). A store
// without its folder holds nothing (S_OK). Other files are not listed.
struct SecretStoreFile {
  std::string fileName;
  int64_t modified = 0;
  bool temporary = false;
};
HRESULT secretList(std::vector<SecretStoreFile>& files);
// Removes a temporary file that secretList gave (`fileName` as given; anything but the
// form above is refused with ERROR_INVALID_NAME). Not routed.
HRESULT secretRemoveTemporary(const std::string& fileName);

// Whether the entry `name` holds exactly `value`: S_OK, S_FALSE when it differs, or the
// error of secretRetrieve. The answer a caller gets where it may not read the entry
// (through the route below): it learns whether a typed password is right, never the
// stored one.
HRESULT secretMatches(const std::string& name, const std::vector<uint8_t>& value);

// The road of a process that may not write the store (see setRegistryWriteRoute in
// Registry.h): while set, secretStore, secretRemove and secretMatches hand the name
// (checked first) and the value to these functions, which reach the store with the
// service's rights; secretRetrieve is not routed, so no stored secret comes back. A
// default-constructed route ends the routing.
struct SecretRoute {
  std::function<HRESULT(const std::string& name, const std::vector<uint8_t>& value)> store;
  std::function<HRESULT(const std::string& name)> remove;
  std::function<HRESULT(const std::string& name, const std::vector<uint8_t>& value)> matches;
};
void setSecretRoute(SecretRoute route);

// Test hook: while not 0, the write of an entry by secretStore fails with this errno
// (ENOSPC: a full disk), after the name and size checks and before any byte reaches the
// store, and secretStore gives its code as for a real failure of that write. Entries
// already stored stay as they were, as a failed atomic write leaves them. Routed stores
// are not affected.
void setSecretWriteFault(int err);

// Overwrites a text or buffer that held a secret (a write the compiler keeps), then
// empties it: a password does not linger in freed memory.
inline void wipeSecret(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}
inline void wipeSecret(std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace plat
