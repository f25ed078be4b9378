// Passwords in the machine's secret store. Every password lives there under a GUID
// name (the bare lower-case GUID text); registry values hold only that name.
// A stored password is its text as UTF-16LE bytes without a terminator.
#pragma once

#include <string>

// The password stored under `name`: the text up to its first zero character; an empty
// secret gives an empty text. Throws plat::ComError with the result code on failure
// (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when nothing is stored under the name).
std::string gzRetrievePrivateData(const std::string& name);

// Stores `secret` under `name`, replacing what was stored there.
// Throws plat::ComError with the result code on failure.
void gvStorePrivateData(const std::string& name, const std::string& secret);
