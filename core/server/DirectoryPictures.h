// The writer of the directory's user pictures that the user-picture listing (request
// 255) hands each found picture to: the picture is kept in the vault the request names
// (dirsync/PictureStore.h: a PNG system file of the vault in its archive, read-only, and
// the user's picture fields), through that vault's database session and the archive
// roots the conversations share; on a replicated vault the file is recorded as held by
// this server, as an added card image is. A picture that is not stored (bytes that do not decode, a
// name that is no user of the vault, a database or disk failure) is left out of the
// answer, and the log says why.
#pragma once

// The same road serves the synchronisation run (dirsync/PictureStore.h: VaultPictureRoad),
// which keeps each synchronised user's picture through the run's own database session.
//
// Installed once the server starts; replaces any writer installed before.
void gvInstallDirectoryPictureWriter();
