// The registry: a store with Windows semantics in one SQLite file
// ("registry.db" under the state root). Key and value names are case-insensitive
// and keep their case; values keep their type and their raw Windows-form bytes.
// Every function returns a Win32 error number. Several processes may use the
// store at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Types.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

#define PLAT_PREDEF_HKEY(v) (reinterpret_cast<HKEY>(static_cast<uintptr_t>(v)))
#define HKEY_CLASSES_ROOT PLAT_PREDEF_HKEY(0x80000000u)
#define HKEY_CURRENT_USER PLAT_PREDEF_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE PLAT_PREDEF_HKEY(0x80000002u)
#define HKEY_USERS PLAT_PREDEF_HKEY(0x80000003u)

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights. A handle opened without KEY_SET_VALUE / KEY_CREATE_SUB_KEY refuses
// writes with ERROR_ACCESS_DENIED, as on Windows.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM KEY_READ = 0x00020019;
constexpr REGSAM KEY_WRITE = 0x00020006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

struct FILETIME;

// Keys. A null or empty sub-key path opens a second handle to `key` itself.
// Paths use "\" between names.
LONG RegOpenKeyEx(HKEY key, std::string_view subKey, DWORD options, REGSAM sam, HKEY* result);
LONG RegCreateKeyEx(HKEY key, std::string_view subKey, DWORD reserved, const char* cls, DWORD options, REGSAM sam,
                    void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// Deletes a key that has no sub-keys.
LONG RegDeleteKey(HKEY key, std::string_view subKey);
LONG RegDeleteKeyEx(HKEY key, std::string_view subKey, REGSAM sam, DWORD reserved);
// Deletes a key with everything below it; an empty sub-key deletes everything below
// `key` (its values and sub-keys) but keeps the key.
LONG RegDeleteTree(HKEY key, std::string_view subKey);

// Values. An empty name is the key's default value.
// RegQueryValueEx: `data` null asks for type and size only; a buffer that is too small
// gives ERROR_MORE_DATA with the size needed in *size.
LONG RegQueryValueEx(HKEY key, std::string_view name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueEx(HKEY key, std::string_view name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, std::string_view name);

// Enumeration by index from 0; past the end gives ERROR_NO_MORE_ITEMS. Sub-keys come in
// the order of their folded names, values in the order they were first written.
// `maxNameChars` mirrors the Windows buffer size in characters (terminator included):
// a name that does not fit gives ERROR_MORE_DATA. 0 means no limit.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::string& name, DWORD maxNameChars = 0, std::string* cls = nullptr,
                  FILETIME* lastWrite = nullptr);
LONG RegEnumValue(HKEY key, DWORD index, std::string& name, DWORD maxNameChars = 0, DWORD* type = nullptr,
                  std::vector<uint8_t>* data = nullptr);
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* values, FILETIME* lastWrite = nullptr);

// Environment-variable expansion of REG_EXPAND_SZ texts: "%NAME%" is replaced by the
// variable's value; unknown variables stay as written.
std::string ExpandEnvironmentStrings(std::string_view text);

namespace plat {

// Convenience readers and writers used by the platform itself and by tests.
LONG regGetValue(HKEY key, std::string_view subKey, std::string_view name, DWORD& type, std::vector<uint8_t>& data);
LONG regSetValue(HKEY key, std::string_view subKey, std::string_view name, DWORD type,
                 const std::vector<uint8_t>& data);
LONG regSetString(HKEY key, std::string_view subKey, std::string_view name, std::string_view text, DWORD type = REG_SZ);
LONG regSetDword(HKEY key, std::string_view subKey, std::string_view name, DWORD value);
LONG regGetString(HKEY key, std::string_view subKey, std::string_view name, std::string& text);
LONG regGetDword(HKEY key, std::string_view subKey, std::string_view name, DWORD& value);

// A transaction over the whole store: writes made by this thread until commit() are
// all kept or all dropped. Other threads of the process wait while it is open; other
// processes see nothing of it until commit. Destroying an uncommitted transaction
// rolls it back.
class RegistryTransaction {
 public:
  RegistryTransaction();
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;
  LONG result() const { return begun_; }
  LONG commit();
  LONG rollback();

 private:
  LONG begun_;
  bool open_ = false;
};

// The road of a process that may read the registry but not write it (the configuration
// program beside a server whose state root belongs to the service account). While a
// route is set, every write transaction (a RegistryTransaction, or a single write call
// outside one) runs on a private copy of the store held in memory, so the caller's
// reads inside it see its own writes; the changes it made are kept in order and, at
// commit, handed to the route as ".reg" text (regChangeText), which applies them all or
// none (a helper process with the service's rights). The route's result is the commit's
// result; a transaction that changed nothing calls no route. Nothing reaches the file
// through this process. The copy keeps the store's key numbering, so a handle to a key
// the transaction made reaches the key the route made as long as no other writer made
// keys meanwhile; else it answers ERROR_KEY_DELETED.
// An empty function ends the routing.
struct RegChange {
  enum Kind { kCreateKey, kDeleteTree, kSetValue, kDeleteValue };
  Kind kind = kCreateKey;
  std::string path;  // "HKEY_LOCAL_MACHINE\Software\..." (or HKEY_USERS\...)
  std::string name;
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
};
void setRegistryWriteRoute(std::function<LONG(const std::string& changeText)> route);
bool registryWriteRouted();
// The ".reg" text of `changes` (regImport applies it); ERROR_INVALID_DATA for a name
// that has no text form.
LONG regChangeText(const std::vector<RegChange>& changes, std::string& text);
// regImport with a check: every key opened or deleted and every value set or deleted
// is first shown to `allow` (a RegChange whose kind says which; kCreateKey for a key
// line); one refusal and nothing is written (ERROR_ACCESS_DENIED, the entry in `error`).
LONG regImportChecked(std::string_view text, const std::function<bool(const RegChange&)>& allow,
                      std::string* error = nullptr);
// Its reading half: the syntax and the check, nothing written.
LONG regCheckImport(std::string_view text, const std::function<bool(const RegChange&)>& allow,
                    std::string* error = nullptr);

// Text import and export in the ".reg" form ("Windows Registry Editor Version 5.00"):
// [key] lines, "name"=... values in the string, dword:, hex:, hex(N): forms, @ for the
// default value, [-key] and "name"=- for deletions. Import reads UTF-8 or UTF-16LE with
// its byte-order mark; export writes UTF-8. Keys are written with their hive names
// (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS).
// An import is one transaction: on a syntax error nothing is written and `error`
// names the line. A key or value name that holds a line break is refused by both, as
// the text form cannot carry it.
LONG regImport(std::string_view text, std::string* error = nullptr);
LONG regImportFile(const std::string& path, std::string* error = nullptr);
// The reading half of regImport alone: ERROR_SUCCESS when the text would be imported,
// ERROR_INVALID_DATA (and the message) when regImport would refuse it for its syntax.
// Writes nothing and needs no registry.
LONG regCheckImport(std::string_view text, std::string* error = nullptr);
LONG regExport(std::string_view keyPath, std::string& text);
LONG regExportFile(std::string_view keyPath, const std::string& path);

// Splits "HKEY_LOCAL_MACHINE\Software\..." (or HKLM\..., HKCU\..., HKCR\..., HKU\...)
// into the root and the rest. False for an unknown hive.
bool splitRootPath(std::string_view full, HKEY& root, std::string& rest);

// The store file in use (for messages and tests).
std::string registryPath();
// A number that changes whenever the store's content may have changed since an earlier
// call: a commit of this process or of another one, or another store in use (another
// state root, the file made where an empty stand-in was read). A reader that keeps what
// it read beside the number it took BEFORE reading may use it while the number stays
// the same, instead of walking the keys again. The number is read from the store's WAL
// index header (no system call; a header that another process rewrites without a commit
// may change it too), or, when that cannot be read, costs one read transaction of the
// store. 0 means unknown (no store to read, or a transaction of this thread is open):
// keep nothing under it.
uint64_t registryVersion();
// Closes the process's connection to the store, so the next call opens the store of
// the current state root again. Open handles become invalid. For tests.
void resetRegistryForTests();

}  // namespace plat
