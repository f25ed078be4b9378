// The registry entries of the gzip filter library: its class, the ".gz" persistent
// handler that names it, its AppID, and its place in the desktop search's list of
// filter libraries.
#pragma once

#include <string>

#include "platform/Types.h"

namespace sievegate {

// Writes the class, ProgID, AppID and ".gz" handler entries for the library at
// `modulePath`, then adds the library to "DLLsToRegister". The first failing step's
// result; what earlier steps wrote stays.
HRESULT registerServer(const std::string& modulePath);
// Removes what registerServer wrote, the entries of the library's file name in
// "DLLsToRegister" last; the first failure is the result.
HRESULT unregisterServer(const std::string& modulePath);

// Adds the library's full path at the end of "DLLsToRegister", or removes it. Either way
// every entry with the library's file name (the part after the last slash, compared
// without regard to ASCII case) goes first, whatever its folder: a library that moved
// leaves no entry behind. Adding creates the ContentIndex key path and the list when
// they are missing (a fresh machine has neither, and registration must work there);
// removing with no key or no list has nothing to do and succeeds, creating nothing.
// E_ZLC_CANT_OPEN_REGISTRY when the key cannot be opened or made,
// E_ZLC_CANT_READ_REGISTRY when "DLLsToRegister" holds a value of another type than
// REG_MULTI_SZ (which is left alone), E_ZLC_CANT_WRITE_TO_REGISTRY when the list cannot
// be written back.
HRESULT updateFilterLibraryList(const std::string& modulePath, bool add);

}  // namespace sievegate
