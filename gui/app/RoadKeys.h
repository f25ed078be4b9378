#pragma once
// What the privileged road may change in the registry of a server's state root: the
// keys and value names the configuration program's dialogs write, and nothing else.
// The helper (tools/cvguihelper.cpp) checks every entry of a change against this list
// before it writes any, so a process that reaches the helper can change only settings
// the dialogs could change, never the keys that name programs or libraries (component
// classes, the service's own paths) or another account's hive.
//
// The list is derived from the settings catalogue (SettingsCatalogue.h): the keys and
// value names of the entries whose Road allows the road to write them, and the keys of
// kWriteRemoveKey entries (with all below them) for removal. Keys above such a key may be
// made on the way.
#include <string>

#include "platform/Registry.h"

namespace gui::app {

// True when `change` (a key made or removed, a value set or removed; paths as
// "HKEY_LOCAL_MACHINE\..."; names without regard to case) is one the road carries.
bool roadMayChange(const plat::RegChange& change);

// A folder the change registers (a root folder's path, a vault's folder) that is, or
// holds, the state root or lies in the server's own data there (plat::stateRootPlace):
// the words of the refusal; empty for any other change. Registered there, a folder would
// be the source of a relocation that moves the secrets out and deletes them, or be
// deleted with a vault. Another folder below the state root (its vaults folder, the
// wizard's default) may be registered.
std::string roadFolderRefusal(const plat::RegChange& change);

}  // namespace gui::app
