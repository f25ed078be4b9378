// Ranged retrieval of a multi-valued attribute (Active Directory's way of handing out
// a large "member" list): the client asks for "member;range=0-*", the server answers
// with as many values as it will give at once under "member;range=0-1499", and the
// client asks again from 1500 until an answer ends in "-*". A server that does not cut
// values (OpenLDAP, or AD for a small list) answers the plain attribute, or ignores the
// option; then the attribute is read once as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DirectoryClient.h"

struct ValueRange {
  uint32_t low = 0;
  uint32_t high = 0;  // meaningless when last
  bool last = false;  // "<low>-*": the values up to the end
};

// Parses an attribute description as a server names it in an answer:
// "<attribute>;range=<low>-<high>" or "<attribute>;range=<low>-*", the attribute and
// the option compared without regard to ASCII case, other options allowed beside it.
// False when the description is not a range of that attribute, or the range is
// malformed (not decimal, above 2^32-1, or high below low).
bool gbParseValueRange(std::string_view description, std::string_view attribute, ValueRange& range);

// Reads every value of `attribute` of the entry `dn`, range after range, appending them
// to `values`: LDAP_SUCCESS, or the failure of a read (LDAP_NO_SUCH_OBJECT when the
// entry is not there); LDAP_SIZELIMIT_EXCEEDED when there were more than `limit`
// values (the first `limit` are kept); LDAP_PROTOCOL_ERROR when the server's ranges do
// not follow one another. `requests`, when given, gets the number of searches made.
int giReadAllValues(DirectoryClient& client, const std::string& dn, const std::string& attribute,
                    std::vector<std::string>& values, size_t limit, int* requests = nullptr);
