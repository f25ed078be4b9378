// What the three parts of the vault-control object (ZLControlVaults.h,
// ZLControlSettings.h, ZLControlUsers.h) share: the reading of the callers' text
// arguments, the check of a vault name, the lock of the "lock" methods, and the key
// name of a vault given by name or identifier.
#pragma once

#include <string>
#include <vector>

#include "platform/Sync.h"

namespace zlcontrol {

// A text argument up to its first NUL character.
std::string argumentText(const std::string& text);
// A newline list as InstallVault and GetVaultInfo read it: a newline is appended when
// missing, then the text is cut at every newline; an empty text is an empty list.
std::vector<std::string> splitClosedList(const std::string& text);
// A newline list as GetProperties and SetProperties read it: entries up to each
// newline, a final newline adds no entry.
std::vector<std::string> splitOpenList(const std::string& text);
// Whether a caller's vault name may become a registry key name and a folder name: not
// empty, at most 255 UTF-16 units, no path or key separator, no control character,
// not "." or "..".
bool isValidVaultName(const std::string& name);
// The part of a folder text after its last backslash (the whole text when it has
// none): the vault that a text "<computer>\<root>[\<sub>...]\<vault>" names.
std::string afterLastBackslash(const std::string& text);

// The lock that the methods marked "lock" in IZLControl's contract hold for their whole
// run; process-wide.
plat::CriticalSection& lockOfAllVaults();

// The key name under Vaults of a vault name or of a vault identifier in braces; empty
// when the argument is empty or no vault has that identifier.
std::string vaultKeyName(const std::string& nameOrId);

}  // namespace zlcontrol
