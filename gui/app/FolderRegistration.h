#pragma once
// Delete Folder: removes the registration of an archive folder (its key in the
// Computers tree and its entry in its parent's Folders list) with everything below it.
// Nothing on disk is touched. The last root folder of a remote computer takes the
// computer with it; "<local>" always stays.
//
// A folder is removed only when neither it nor any folder below it holds a vault of any
// version: its key's Vaults list must be empty and the vault-control component must list
// no current and no older vault there. A folder that still holds one is refused with
// E_ZLC_VAULT_EXISTS before anything changes, so the registration of older vaults is
// never dropped with their folder.
//
// These are registry writes with the service's rights: the program makes them through
// its privileged helper (PrivilegedHelper.h), which runs this code.
#include <string>

#include "IZLControl.h"
#include "platform/Types.h"

namespace gui::app {

// `folderPath`: "<local>\Vaults", "fileserver\Archives\Old" (a computer alone is
// refused with E_INVALIDARG).
HRESULT removeFolderRegistration(IZLControl* control, const std::string& folderPath);

// Whether a folder path can name a folder of the tree: at least a computer and a
// folder, no empty part, no control character.
bool isFolderPath(const std::string& folderPath);

}  // namespace gui::app
