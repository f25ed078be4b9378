// Folders about to be removed, told to the parts of the process that keep descriptors
// open in them between uses (the archive storage keeps folders and small version files
// open), so that nothing stays open in a folder that is gone: an open descriptor would
// keep the removed files' space and their file system busy for umount. Every tree removal
// of plat::removeTreeBelow (platform/FolderTree.h) announces its folder first; the
// listeners close what they keep at the folder or below it.
#pragma once

#include <functional>
#include <string>

namespace plat {

// Calls `listener` with each folder announced from now on (an absolute or relative path
// as the remover named it, without a trailing "/"), on the announcing thread, until
// stopListeningForFolderRemoval(id). The listener must not announce itself.
int listenForFolderRemoval(std::function<void(const std::string& folder)> listener);
void stopListeningForFolderRemoval(int id);

// Tells every listener that `folder` and everything below it are about to go.
void announceFolderRemoval(const std::string& folder);

}  // namespace plat
