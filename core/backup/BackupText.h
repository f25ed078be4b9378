// The text inside a settings backup file: the server's registry tree, key by key, with
// the secrets that the tree only names written beside their names. UTF-16LE without a
// byte-order mark, line feeds:
//   [Software\...\Corvane]              the key's path below HKEY_LOCAL_MACHINE
//   "ServerPort"=dword:00000BD6         one line a value, in enumeration order;
//   @="text"                            @ is the default value
//   "Blob"=hex:01,02,...                bytes "%02X", a line longer than 76 characters
//     ,03                               is continued after "\" and two blanks
//   "List"=hex(7):41,00,...             every other type N as hex(N)
//   "SqlPWGuid"="<guid>"                a string value whose name holds "pwguid" (any
//   <the secret>                        case, names over 5 characters), or any string
//                                       value of a key named VelloranUsers, is followed
//                                       by a line with the secret the GUID names
//   (empty line)                        the end of the key's values; its sub-keys follow
// Older servers wrote the same text with one byte per character (the Windows ANSI code
// page, read here as windows-1252); the reader takes both.
//
// A secret line after a string that is no secret name (the store keeps secrets under GUID
// texts) cannot be restored: after a braced GUID it is kept under the GUID alone, and the
// value is written with that name; after any other text it is left out and reported (an
// empty line there is just an empty line: nothing to keep).
//
// What a damaged file shows. The file (BackupFile.h) has no checksum or MAC: a changed
// byte garbles 8 plain bytes and flips one bit of the next 8, and is refused only where
// that breaks the padding or the text. The reader refuses a text that does not parse to
// its end as keys and values, a key whose values lack the empty line that ends them (a
// file cut at a line end on a block boundary), a NUL or half of a surrogate pair, and a
// key or value name that is no registry name of the writer's: empty, "." or "..", longer
// than the registry takes, or holding a control, private-use, unassigned or
// noncharacter code point or U+FFFD. It cannot see a changed character that is still
// printable (a name or a string value restored with another letter), a changed secret
// or string value, nor a file cut exactly between two keys: such a file restores as it
// reads.
//
// The format has no escaping: a string value holding a double quote or a line feed, or
// no terminating NUL, is written in the hex(1) form (a restore here gives it back as a
// string); a key or value name holding a line feed, a double quote or "]", and a secret
// holding a line feed, cannot be written and fail the export, and so do a key or value name
// that the reader refuses (above).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/Types.h"

namespace backuptext {

// Appends the sections of `keyPath` (below HKEY_LOCAL_MACHINE) and of its sub-keys to
// `text`. With `withVaults` false the vault keys (the server key's "Vaults" sub-key) are
// left out; other keys named "Vaults", such as a computer's registered folder tree,
// stay. A secret that cannot be read gives an empty line. False with the reason in
// `problem` when the key cannot be opened or a name or secret cannot be written; `text`
// then holds what was made so far.
bool exportKey(const std::string& keyPath, bool withVaults, std::u16string& text, std::string& problem);

struct Value {
  std::string name;  // empty: the default value
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  bool hasSecret = false;  // a secret line follows (see above)
  std::string secret;
};

struct Section {
  std::string path;
  std::vector<Value> values;
};

// Reads the whole text, with bounds, before anything is written: S_OK; E_INVALIDARG when
// it does not begin with "[", E_INVALIDARG with `problem` naming the line when it does
// not follow the form above (cut, damaged, a name refused above), or when a key lies
// outside the server key.
HRESULT parse(const std::vector<uint8_t>& plain, std::vector<Section>& sections, std::string& problem);

// Writes every value of `sections` or none. A value with an empty secret line may name
// only the secret it names already (compared without regard to case), a secret that
// another secret line of the text restores (it then follows that secret to the name it
// is stored under), or a name the store holds no entry under; otherwise nothing is
// written and the result is E_INVALIDARG with the value in `problem`: a backup never
// re-points a value at a secret it does not carry, such as another account's password.
// Secrets first: a secret whose name has no
// entry yet is stored under that name; one whose entry holds another secret is stored
// under a new name, and the value that names it is written with the new name; an empty
// secret line leaves the stored secret alone. Then every key and value in one registry
// transaction. When a write fails, the transaction is rolled back and the secrets stored
// by this call are removed: E_ZLC_CANT_WRITE_TO_REGISTRY, or the store's error, with the
// reason in `problem`. S_FALSE when everything was written but secret lines that cannot be
// kept (after a value that names no GUID): `dropped` says which, one line each, never
// with the secret; it is empty on any other result.
HRESULT apply(const std::vector<Section>& sections, std::string& problem, std::vector<std::string>& dropped);

// Test hook: called before each value is written by apply (counting from 0); a result
// other than ERROR_SUCCESS fails that write. Null (the default) for none.
using WriteFault = LONG (*)(size_t valueIndex);
void setWriteFaultForTests(WriteFault fault);

}  // namespace backuptext
