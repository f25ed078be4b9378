// What the administrators' tools (cvreg, the installed server's preparation step) need of
// the registry store beyond platform/Registry.h: an import that only adds what is
// missing, and why the store of the state root cannot be opened.
#pragma once

#include <string>
#include <string_view>

#include "platform/Types.h"

namespace plat {

// regImport / regImportFile (platform/Registry.h) that add only what is not there:
// missing keys and values are made, a value that is there keeps its data, and a
// deletion line is refused (ERROR_ACCESS_DENIED, nothing written): the defaults of a
// file under what an administrator set already. One transaction, as regImport.
LONG regImportMissing(std::string_view text, std::string* error = nullptr);
LONG regImportFileMissing(const std::string& path, std::string* error = nullptr);

// Why the store file of the current state root cannot be opened, as far as the file
// system tells ("the state root /var/lib/corvane cannot be used: No such file or
// directory ..."), for a message beside ERROR_REGISTRY_IO_FAILED; empty when the folder
// and the file look usable.
std::string registryStoreProblem();

}  // namespace plat
