// The directory user record's helpers (the record itself, ADUserInfo, its reset, the
// property mapping and the text splitter are the directory client's, GlobalCatalog.h):
// initials, the mail-address tests, the split of a user's proxy addresses into the
// second and third e-mail address, the property-mapping text of a vault's mapping
// entries, and the user line text through which the group expansion hands users on.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "GlobalCatalog.h"

// The text that stands in the second and third e-mail address for "none known".
inline constexpr const char* kNoMailAddress = "@";

// The upper-case initials of a name: its first character (a blank included), then the
// first character after each run of blanks (U+0020) that is not at the end. Letters
// are upper-cased by ASCII rules; other characters stay as they are.
std::string gzGetInitials(std::string_view name);

// True when the text holds an "@" and, somewhere after it, a ".".
bool gbLooksLikeMailAddress(std::string_view text);

// True when the whole text matches ^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+.[a-zA-Z0-9-.]+$
// (the character between the host and the last part may be any character).
bool gbIsValidEmail(std::string_view text);

// The mail address of a proxy address ("SMTP:a@x.com"): the first of its pieces
// between ":" that looks like a mail address (the whole text when none does), when it
// is a valid e-mail text; empty otherwise.
std::string gzExtractMailAddress(std::string_view text);

// Decides the second (`first`) and third (`second`) e-mail address of a user from its
// proxy-address list ("SMTP:a@x.com;smtp:b@x.com;" or a single value without ";"),
// leaving out the primary `email` (letter case aside) and the second address itself.
// `second` comes in with its current value: "@" lets the split fill it. Either comes
// out empty when no address was found for it.
void gvSplitAccountText(std::string_view list, std::string_view email, std::string& first, std::string& second);

// One entry of a vault's property mapping: what the user card shows (used by the card
// mapping), the logical name of a record field, the directory attribute read for it.
using PropertyMappingEntry = std::array<std::string, 3>;

// "logical,attribute;" for each entry in order (the text gvParsePropertyMapping reads).
std::string gzGetPropertyMappingText(const std::vector<PropertyMappingEntry>& entries);

// The user line text's 28 lines per user are kUserLineOrder (GlobalCatalog.h); lines 21
// and 22 (the whole proxy-address list and the starting third address) are the input of
// the proxy split and stand there as ProxyAddresses and ProxyAddresses1.

// Reads user line text (28 lines per user, each ended by a line feed) into records
// appended to `records`: lines 1-20 and 23-28 fill their fields, the proxy split
// decides the second and third address from line 21, line 3 and line 22. A last group
// of fewer than 28 lines is incomplete and yields no record.
void ghCollectUserAttributes(std::string_view text, std::vector<ADUserInfo>& records);
