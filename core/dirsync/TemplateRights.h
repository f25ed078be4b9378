// What a vault user made by the directory synchronisation starts with: the
// memberships, rights, options, permissions and settings of the vault's template user,
// or, without one, the default block warnings (kDefaultBlockWarnings).
//
// Everything is copied onto the new user in memory, marking it modified; the caller
// saves it (SpUserMgr::mhSaveUsers). The template's default file permissions are read
// from the vault database (SpDocument::mhGetDefaultFilePermissions) when a session is
// given; a failed read skips them and nothing else.
#pragma once

#include "querrow/SpMgr.h"
#include "querrow/SpUserRecords.h"

void gvCopyTemplatePermissions(SpUmUser& newUser, const SpUmUser* templateUser, SpMgrPtr session);
