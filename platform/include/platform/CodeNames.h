// Symbolic names of result codes, for messages that name a code.
#pragma once

#include <string>

#include "platform/Types.h"

// The name of a result code in the result-code table ("S_OK", "E_ZLC_WAIT"); a code of
// the revision-control range 0x80040432 to 0x800404C4, which has no rows, as
// "E_ZLC_RCE_ERR_<n>" (n counted from the range's start); a system code the table has
// no row for by its system name ("E_ACCESSDENIED", "E_ABORT"; messages and manual pages
// promise those names); any other code as "0x" and
// its upper-case hexadecimal digits without leading zeros.
std::string gzGetCodeName(HRESULT code);
