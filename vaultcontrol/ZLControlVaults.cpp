// Installation, folders, archive paths and moves, the server state.
//
// Folder texts are registry key paths below the Computers key: "<computer>\<root>"
// followed by "\<sub>" parts, always with backslashes. The folder on disk is the
// root's registered path (the default value of Computers\<computer>\<root>, made
// usable through ConvertPath) with the sub parts appended with "/". A text whose parts
// are empty, "." or "..", hold a "/" or a control character, or are longer than a key
// name may be, is refused before it reaches a key or a path, so a folder text can
// never name a folder outside its root.
//
// A vault folder holds sixteen archive folders named by one upper-case hexadecimal
// digit (0-9, A-F), and 0/Images and 0/Plugins. The disk is case-sensitive here, so
// the archive-table values name the folders exactly as they were made (upper-case
// digit); the value names are "ArchiveTable" with a lower-case digit, which the
// registry matches without regard to case.
//
// Deletion never follows a symbolic link (plat::removeTreeBelow) and never removes
// "/", the machine's state root, a registered root folder, or a folder that holds
// another vault's archive folder or settings file (or lies above one).
//
// Where these methods are stricter than the Windows product, it is on purpose:
// - InstallVault checks its names and values before it makes anything (one value per
//   name, VaultID a GUID text without braces, VaultID before VaultType), refuses a vault
//   folder inside or around another vault's folders or in the state root, fails when the
//   vault type cannot be stored, and on a failure removes only what it made itself (a
//   vault folder prepared beforehand, with its settings file, stays) together with the
//   vault's key, so that a failed install leaves no vault that "exists" without folders.
// - RemoveFolder refuses a folder that holds vault data on disk even when the tree
//   does not list the vault there, and a folder that holds a registered root or the
//   state root.
// - MoveArchive refuses a destination that is the source, lies inside it or around it
//   (compared by device and inode too, so a link or a bind mount of the source is seen),
//   holds vault data or the machine's state, or is not an absolute (or network) path. It copies,
//   flushes and compares the copy (every folder, every file with its size) before the
//   registry names the new folder, and deletes the old folder only after that; a failed
//   copy removes the new folder when this call made it. A leftover old folder is
//   reported as S_FALSE. It refuses (E_ZLC_INVALID_OPERATION, with an error text that
//   says to move it through the server: cvctl move-archive) while a server runs on the
//   state root, since versions written during the copy would be lost with the old
//   folder. The server's own move (IZLArchiveMover) holds the vault's requests off for
//   the move and so is not refused.
// - Content indexing has no equivalent here; the vault folder gets no attribute.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "ConvertPath.h"
#include "ErrorTexts.h"
#include "IVaultUpgrade.h"
#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "SecretReferences.h"
#include "SettingsCatalogue.h"
#include "VaultName.h"
#include "VaultTypeStore.h"
#include "ZLControlSettings.h"
#include "ZLControlVaults.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/FolderTree.h"
#include "platform/Installation.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/ServiceControl.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

// Bounds of caller texts: a folder text as a whole, a path on disk (PATH_MAX less its
// terminator; a registered root or an archive folder is held to it too, where Windows
// held them to MAX_PATH), a value text.
constexpr size_t kMaxFolderTextUnits = 2048;
constexpr size_t kMaxPathBytes = 4095;
constexpr size_t kMaxValueUnits = 32767;
// How deep the Computers tree is walked; deeper trees count as holding vaults.
constexpr int kMaxFolderDepth = 64;
constexpr int kArchiveCount = 16;
constexpr const char* kServiceName = "CorvaneService";
constexpr const char* kServiceUnit = "corvane.service";

HRESULT codeOf(const std::exception& e) {
  if (auto* com = dynamic_cast<const plat::ComError*>(&e)) return com->Error();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return E_OUTOFMEMORY;
  return E_UNEXPECTED;
}

// Fails with `hr` and hands the caller a description that names what was refused and
// why (the thread's error information): a bare code such as "invalid argument" says
// neither which key or folder nor what is wrong with it.
HRESULT refuse(HRESULT hr, const std::string& why) { return ghFailWithDescription(hr, why); }

// " (the system's text for a Win32 result)", for a registry call that failed.
std::string becauseOf(LONG win32) {
  std::string text;
  if (!plat::systemMessage(HRESULT_FROM_WIN32(win32), text) || text.empty()) return {};
  return " (" + text + ")";
}

// Runs a method body and turns an escaping exception into its result code; the
// exception's error information, when it carries some, goes to the thread.
template <class F>
HRESULT guarded(F&& body) {
  try {
    return body();
  } catch (const plat::ComError& e) {
    if (e.ErrorInfo()) SetErrorInfo(0, e.ErrorInfo());
    return e.Error();
  } catch (const std::exception& e) {
    return codeOf(e);
  } catch (...) {
    return E_UNEXPECTED;
  }
}

std::string computersKeyOf(const std::string& folderText) {
  return folderText.empty() ? std::string(kComputersKey) : std::string(kComputersKey) + "\\" + folderText;
}

std::string vaultKeyOf(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }
std::string archiveTableKeyOf(const std::string& vault) {
  return settings::gzSettingKey(settings::kArchiveTable, 0, vault);
}

// The separator that continues a path: a backslash in a network path, "/" otherwise.
char separatorOf(const std::string& path) { return path.rfind("\\\\", 0) == 0 ? '\\' : '/'; }

std::string withSeparator(std::string path) {
  char sep = separatorOf(path);
  if (path.empty() || (path.back() != sep && path.back() != '/')) path += sep;
  return path;
}

// Splits a folder text at its backslashes; false when the text is too long or a part
// could not be a key name and a folder name (zlcontrol::isValidVaultName).
bool splitFolderText(const std::string& text, std::vector<std::string>& parts) {
  parts.clear();
  if (text.empty() || !plat::isValidUtf8(text) || plat::utf16Length(text) > kMaxFolderTextUnits) return false;
  size_t start = 0;
  for (;;) {
    size_t bs = text.find('\\', start);
    std::string part = text.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (!zlcontrol::isValidVaultName(part)) return false;
    parts.push_back(std::move(part));
    if (bs == std::string::npos) return true;
    start = bs + 1;
  }
}

std::string joinParts(const std::vector<std::string>& parts, size_t from, size_t to, char separator) {
  std::string out;
  for (size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty()) out += separator;
    out += parts[i];
  }
  return out;
}

// A path that ConvertPath made usable and that this machine reaches as a local
// absolute path; empty otherwise, with the reason in `why` when given.
std::string usableLocalPath(const std::string& given, std::string* why = nullptr) {
  if (given.empty() || given.size() > kMaxPathBytes) return {};
  ConvertPath convert(given);
  std::string usable;
  if (!convert.mhConnectPath(usable, "", "")) {
    if (why) *why = convert.mzLastError();
    return {};
  }
  if (usable.size() < 1 || usable.front() != '/' || (usable.size() > 1 && usable[1] == '/')) return {};
  while (usable.size() > 1 && usable.back() == '/') usable.pop_back();
  return usable.size() > kMaxPathBytes ? std::string() : usable;
}

// Where a folder text lies on disk.
struct FolderLocation {
  std::vector<std::string> parts;  // the folder text's parts
  std::string root;                // the root's usable path
  std::string path;                // the folder's path: root, then parts[2..] joined by "/"
  std::string relative() const { return joinParts(parts, 2, parts.size(), '/'); }
};

// The folder rule: the text must have at least two valid parts, the root key
// Computers\<computer>\<root> must hold a non-empty path in its default value, and
// that path must be usable as a local absolute path. E_INVALIDARG otherwise, with a
// description that names the text or the key and what is wrong.
HRESULT locateFolder(const std::string& text, FolderLocation& where) {
  if (!splitFolderText(text, where.parts))
    return refuse(E_INVALIDARG, "The folder \"" + text +
                                    "\" is not a folder text: its parts, separated by \"\\\", must be non-empty "
                                    "names without \"/\" or control characters, other than \".\" and \"..\".");
  if (where.parts.size() < 2)
    return refuse(E_INVALIDARG,
                  "The folder \"" + text +
                      "\" names no root folder: it must begin with \"<computer>\\<root>\", for example \"" +
                      settings::kLocalComputerKeyName + "\\Archives\".");
  const std::string key = computersKeyOf(where.parts[0] + "\\" + where.parts[1]);
  const std::string named = "the root folder key HKEY_LOCAL_MACHINE\\" + key;
  CRegKey rootKey;
  if (const LONG opened = rootKey.Open(HKEY_LOCAL_MACHINE, key, KEY_READ); opened != ERROR_SUCCESS) {
    if (opened == ERROR_FILE_NOT_FOUND)
      return refuse(E_INVALIDARG, "The folder \"" + text + "\" lies in no registered root folder: " + named +
                                      " does not exist (register the root folder first).");
    return refuse(E_INVALIDARG, "The folder \"" + text + "\": " + named + " cannot be opened" + becauseOf(opened) +
                                    " in the settings of " + plat::stateRootDescription() + ".");
  }
  std::string rootValue;
  if (const LONG read = settings::glReadString(rootKey, settings::kFolderPath, rootValue); read != ERROR_SUCCESS)
    return refuse(E_INVALIDARG, "The folder \"" + text + "\": the default value of " + named +
                                    " (the root folder's path) cannot be read" + becauseOf(read) + ".");
  if (rootValue.empty() || rootValue.size() > kMaxPathBytes)
    return refuse(E_INVALIDARG, "The folder \"" + text + "\": the default value of " + named +
                                    (rootValue.empty() ? std::string(" (the root folder's path) is empty.")
                                                       : " (the root folder's path) is longer than a path may be."));
  where.root = usableLocalPath(rootValue);
  if (where.root.empty())
    return refuse(E_INVALIDARG, "The folder \"" + text + "\": the root folder's path \"" + rootValue + "\" in " +
                                    named + " is not a folder this computer reaches by an absolute path.");
  where.path = where.root;
  const std::string rest = where.relative();
  if (!rest.empty()) where.path += (where.path == "/" ? "" : "/") + rest;
  if (where.path.size() > kMaxPathBytes)
    return refuse(E_INVALIDARG,
                  "The folder \"" + text + "\": its path " + where.path + " is longer than a path may be.");
  return S_OK;
}

// The entries of a REG_MULTI_SZ list value when it is longer than two bytes (a lone
// terminator is an empty list); throws E_ZLC_CANT_READ_REGISTRY when it cannot be read.
StringList readListIfPresent(CRegKey& key, const char* name) {
  StringList list;
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key.m_hKey, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size <= 2) return list;
  gvQueryStringList(key, name, list);
  return list;
}

bool listHolds(const StringList& list, const std::string& entry) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return plat::iequals(e, entry); });
}

// Removes the first entry equal to `entry` (without regard to case) from the list
// value and writes the rest back; nothing is written when the entry is not there.
void removeFromList(CRegKey& key, const char* name, const std::string& entry) {
  StringList list = readListIfPresent(key, name);
  auto at = std::find_if(list.begin(), list.end(), [&](const std::string& e) { return plat::iequals(e, entry); });
  if (at == list.end()) return;
  list.erase(at);
  gvSetStringList(key, name, list);
}

// Whether a path text is a network path ("\\host\share\rest" or "//host/share/rest").
bool isNetworkPathText(const std::string& path) {
  return path.compare(0, 2, "\\\\") == 0 || path.compare(0, 2, "//") == 0;
}

// The sixteen archive folder paths of a vault as the registry holds them.
HRESULT readArchivePaths(const std::string& vault, std::vector<std::string>& paths) {
  CRegKey table;
  if (table.Open(HKEY_LOCAL_MACHINE, archiveTableKeyOf(vault), KEY_READ) != ERROR_SUCCESS)
    return E_ZLC_CANT_OPEN_REGISTRY;
  paths.clear();
  for (int i = 0; i < kArchiveCount; ++i) {
    std::string value;
    try {
      value = gzQueryString(table, settings::gzArchiveTableValue(static_cast<unsigned>(i)));
    } catch (const plat::ComError& e) {
      return e.Error();
    }
    if (value.size() > kMaxPathBytes) return E_ZLC_CANT_READ_REGISTRY;
    paths.push_back(value);
  }
  return S_OK;
}

// The local folders that hold some vault's data: every vault's archive folders and
// the folder of its settings file.
std::vector<std::string> vaultDataFolders() {
  std::vector<std::string> out;
  CRegKey vaults;
  if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ) != ERROR_SUCCESS) return out;
  std::string name;
  for (DWORD i = 0; gvEnumSubKey(vaults, i, name); ++i) {
    CRegKey vault;
    if (vault.Open(vaults, name, KEY_READ) != ERROR_SUCCESS) continue;
    // A vault under removal no longer holds its folders: they are on their way out.
    if (!settings::gzReadStringOr(vault, settings::kRemovePending).empty()) continue;
    std::string settings = usableLocalPath(settings::gzReadStringOr(vault, settings::kVaultFolder));
    if (!settings.empty()) out.push_back(plat::parentDirectory(settings));
    CRegKey table;
    if (table.Open(HKEY_LOCAL_MACHINE, archiveTableKeyOf(name), KEY_READ) != ERROR_SUCCESS) continue;
    std::string valueName;
    for (DWORD v = 0; gvEnumValueName(table, v, valueName); ++v) {
      std::string path = usableLocalPath(gzQueryStringOr(table, valueName, ""));
      if (!path.empty()) out.push_back(path);
    }
  }
  return out;
}

// The local paths of every registered root folder.
std::vector<std::string> registeredRootFolders() {
  std::vector<std::string> out;
  CRegKey computers;
  if (computers.Open(HKEY_LOCAL_MACHINE, kComputersKey, KEY_READ) != ERROR_SUCCESS) return out;
  std::string computer;
  for (DWORD i = 0; gvEnumSubKey(computers, i, computer); ++i) {
    CRegKey computerKey;
    if (computerKey.Open(computers, computer, KEY_READ) != ERROR_SUCCESS) continue;
    std::string root;
    for (DWORD r = 0; gvEnumSubKey(computerKey, r, root); ++r) {
      CRegKey rootKey;
      if (rootKey.Open(computerKey, root, KEY_READ) != ERROR_SUCCESS) continue;
      std::string path = usableLocalPath(settings::gzReadStringOr(rootKey, settings::kFolderPath));
      if (!path.empty()) out.push_back(path);
    }
  }
  return out;
}

enum class Protection { None, SystemFolder, RootFolder, VaultData };

// Whether a path lies in the machine's own state (registry, secrets, logs): the state
// root and everything below it, except its "vaults" folder, which is there for vaults,
// and a root folder an administrator registered below the state root (an installed
// server's "/var/lib/corvane/archives"), unless that root folder is, or lies in, one of
// the server's data folders.
bool isMachineState(const std::string& path) {
  const std::string root = plat::stateRoot();
  if (!plat::pathIsWithin(path, root)) return false;
  if (plat::pathIsWithin(path, root + "/" + plat::kStateVaultsFolder)) return false;
  for (const std::string& folder : registeredRootFolders()) {
    if (plat::pathIsWithin(root, folder) || !plat::pathIsWithin(folder, root)) continue;
    const bool serverData =
        std::any_of(std::begin(plat::kStateServerDataFolders), std::end(plat::kStateServerDataFolders),
                    [&](const char* name) { return plat::pathIsWithin(folder, root + "/" + name); });
    if (!serverData && plat::pathIsWithin(path, folder)) return false;
  }
  return true;
}

// Why a folder must not be deleted (or become an archive folder): it is "/", holds the
// state root, is or holds a registered root folder, or is or holds a folder of vault
// data.
Protection protectionOf(const std::string& path) {
  if (path.empty() || path == "/" || plat::pathIsWithin(plat::stateRoot(), path)) return Protection::SystemFolder;
  for (const std::string& root : registeredRootFolders())
    if (plat::pathIsWithin(root, path)) return Protection::RootFolder;
  for (const std::string& data : vaultDataFolders())
    if (plat::pathIsWithin(data, path)) return Protection::VaultData;
  return Protection::None;
}

// "major.minor" in decimal, both numbers required; blanks before each number are
// skipped as a scanf "%d.%d" would.
bool parseFileVersion(const std::string& text, int& major, int& minor) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto number = [&](int& out) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    if (p < end && *p == '+') ++p;
    auto r = std::from_chars(p, end, out);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    return true;
  };
  if (!number(major) || p >= end || *p != '.') return false;
  ++p;
  return number(minor);
}

std::string withoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The FileVersion value of the vault's key; false when it is not there.
bool registryFileVersion(const std::string& vault, std::string& version) {
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, vaultKeyOf(vault), KEY_READ) != ERROR_SUCCESS) return false;
  return settings::glReadString(key, settings::kFileVersion, version) == ERROR_SUCCESS;
}

// Creates a folder; true when it is a folder afterwards. `made` tells whether this call made it.
bool makeFolder(const std::string& path, bool& made) {
  made = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (::mkdir(path.c_str(), plat::kPrivateFolderMode) != 0) return false;
  made = true;
  plat::giveToStateRootOwner(path);  // made for the service, also by a tool run as root
  return true;
}

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ": <the system's text>" for the errno a failed look at `path` meets now; empty when
// the path is there.
std::string errnoText(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  return std::string(": ") + std::strerror(errno);
}

// Why makeFolder(path) failed, for a caller's description: run right after the failure.
std::string cannotMake(const std::string& path) {
  const int err = errno;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return "The folder " + path + " cannot be created: something that is not a folder has its name.";
  return "The folder " + path + " cannot be created: " + std::strerror(err) + ".";
}

// A destination folder given by a caller: an absolute path of bounded length without
// "." or ".." parts and control characters.
bool isAcceptableDestination(const std::string& dest) {
  if (dest.empty() || dest.size() > kMaxPathBytes || !plat::isValidUtf8(dest)) return false;
  const bool network = dest.size() > 2 && (dest.compare(0, 2, "\\\\") == 0 || dest.compare(0, 2, "//") == 0);
  if (dest.front() != '/' && !network) return false;
  if (dest.find_first_not_of("/\\") == std::string::npos) return false;  // the file system's root
  for (unsigned char c : dest)
    if (c < 0x20 || c == 0x7F) return false;
  size_t start = 0;
  while (start <= dest.size()) {
    size_t sep = dest.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = dest.size();
    const std::string part = dest.substr(start, sep - start);
    if (part == "." || part == "..") return false;
    start = sep + 1;
  }
  return true;
}

void anchorOfThisModule() {}

std::atomic<zlcontrol::ArchiveMoveHook> gArchiveMoveHook{nullptr};

void moveStep(const char* point) {
  if (zlcontrol::ArchiveMoveHook hook = gArchiveMoveHook.load()) hook(point);
}

// The stem of the records' temporary files: a write killed half-way leaves one, which
// the next clean-up removes.
constexpr const char* kRecordTempStem = ".pending-";

std::string movesFolder() { return plat::stateRoot() + "/" + plat::kStateArchiveMovesFolder; }

// The record of one move: written (whole, synced) before the copy, removed when the
// move's call ends; one left behind names a move a kill cut off.
struct ArchiveMoveRecord : zlcontrol::ArchiveMoveFacts {
  ArchiveMoveRecord(const std::string& v, int f, const std::string& from, const std::string& to, bool existed)
      : ArchiveMoveFacts{v, f, from, to, existed} {}
  std::string path() const {
    // The name is fixed by the vault (in lower case) and the folder; 64-bit FNV-1a of
    // the name keeps it short whatever the vault's name is.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : plat::toLower(vault)) hash = (hash ^ c) * 1099511628211ull;
    char name[48];
    std::snprintf(name, sizeof name, "move-%016llx-%X", static_cast<unsigned long long>(hash), folder);
    return movesFolder() + "/" + name;
  }
  int write() {
    if (!plat::makeServiceDirs(movesFolder())) return errno ? errno : EIO;
    const std::string text = zlcontrol::archiveMoveRecordText(*this);
    if (text.empty()) return EINVAL;
    written_ = path();
    const int err =
        plat::writeFileAtomic(written_, text, 0640, plat::TempName{kRecordTempStem}, plat::FolderSync::kReportFailure);
    if (err != 0) {
      ::unlink(written_.c_str());
      written_.clear();
      return err;
    }
    plat::giveToStateRootOwner(written_);
    return 0;
  }
  void remove() {
    if (written_.empty()) return;
    ::unlink(written_.c_str());
    plat::syncParent(written_);
    written_.clear();
  }

 private:
  std::string written_;
};

}  // namespace

namespace zlcontrol {

void setArchiveMoveHook(ArchiveMoveHook hook) { gArchiveMoveHook.store(hook); }

std::string archiveMoveRecordText(const ArchiveMoveFacts& facts) {
  for (const std::string* field : {&facts.vault, &facts.source, &facts.destination})
    if (field->empty() || field->find_first_of(std::string("\n\0", 2)) != std::string::npos) return {};
  return std::string(kArchiveMoveRecordTag) + "\n" + facts.vault + "\n" + std::to_string(facts.folder) + "\n" +
         facts.source + "\n" + facts.destination + "\n" + (facts.destinationExisted ? "1" : "0") + "\n";
}

bool parseArchiveMoveRecord(std::string_view text, ArchiveMoveFacts& facts) {
  if (text.size() > kMaxArchiveMoveRecordBytes) return false;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;  // a record ends with its line feed
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 6 || lines[0] != kArchiveMoveRecordTag) return false;
  int folder = -1;
  const auto [end, ec] = std::from_chars(lines[2].data(), lines[2].data() + lines[2].size(), folder);
  if (ec != std::errc() || end != lines[2].data() + lines[2].size() || folder < 0 || folder >= kArchiveCount ||
      lines[2] != std::to_string(folder))
    return false;
  for (const std::string& line : lines)
    if (line.find('\0') != std::string::npos) return false;
  if (lines[5] != "0" && lines[5] != "1") return false;
  if (!isValidVaultName(lines[1]) || lines[3].empty() || lines[4].empty() || !plat::isValidUtf8(lines[3]) ||
      !plat::isValidUtf8(lines[4]))
    return false;
  facts = ArchiveMoveFacts{lines[1], folder, lines[3], lines[4], lines[5] == "1"};
  return true;
}

}  // namespace zlcontrol

// ---- folder trees on disk ----

bool zlcontrol::Vaults::mbCopyFolderTree(const std::string& source, const std::string& target, bool& sameFolder) {
  sameFolder = plat::resolvedPath(source) == plat::resolvedPath(target);
  if (sameFolder) return true;
  plat::TreeTotals copied, compared;
  return plat::copyTree(source, target, &copied) == 0 && plat::compareTreeSizes(source, target, &compared) == 0 &&
         copied.files == compared.files && copied.bytes == compared.bytes;
}

void zlcontrol::Vaults::mvDeleteFolderTree(const std::string& base, const std::string& relative, bool& success) {
  if (!plat::removeTreeBelow(base, relative)) success = false;
}

// ---- the Computers tree ----

bool zlcontrol::Vaults::mbFolderHasVaults(const std::string& folderText, int depth) {
  if (depth > kMaxFolderDepth) return true;
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, computersKeyOf(folderText), KEY_READ) != ERROR_SUCCESS) return false;
  StringList vaults;
  if (settings::glReadList(key, settings::kFolderVaults, vaults) == ERROR_SUCCESS && !vaults.empty()) return true;
  StringList children;
  try {
    children = readListIfPresent(key, settings::kFolders.value);
  } catch (const plat::ComError&) {
    return true;  // an unreadable list could hide a vault
  }
  for (const std::string& child : children) {
    if (!zlcontrol::isValidVaultName(child)) continue;
    if (mbFolderHasVaults(folderText + "\\" + child, depth + 1)) return true;
  }
  return false;
}

HRESULT zlcontrol::Vaults::mhCollectVaultFolders(std::map<std::string, std::string>& folders,
                                                 const std::string& folderText, int depth) {
  if (depth > kMaxFolderDepth) return S_OK;
  HRESULT hr = S_OK;
  if (!folderText.empty()) {
    for (bool old : {true, false}) {
      std::string vaults;
      hr = old ? GetOldVaultsInFolder(folderText, vaults) : GetVaultsInFolder(folderText, vaults);
      if (FAILED(hr)) return hr;
      if (vaults.empty()) continue;
      size_t start = 0;
      for (;;) {
        size_t bs = vaults.find('\\', start);
        folders.emplace(vaults.substr(start, bs == std::string::npos ? std::string::npos : bs - start), folderText);
        if (bs == std::string::npos) break;
        start = bs + 1;
      }
    }
  }
  std::string children;
  hr = GetSubFolders(folderText, children);
  if (FAILED(hr)) return hr;
  if (children.empty()) return S_OK;
  size_t start = 0;
  for (;;) {
    size_t bs = children.find('\\', start);
    const std::string child = children.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (zlcontrol::isValidVaultName(child)) {
      hr = mhCollectVaultFolders(folders, folderText.empty() ? child : folderText + "\\" + child, depth + 1);
      if (FAILED(hr)) return hr;
    }
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return S_OK;
}

HRESULT zlcontrol::Vaults::GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  pbsSubFolders.clear();
  return guarded([&]() -> HRESULT {
    const std::string parent = zlcontrol::argumentText(bsParentFolder);
    std::vector<std::string> parts;
    if (!parent.empty() && !splitFolderText(parent, parts)) return E_INVALIDARG;
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, computersKeyOf(parent), KEY_READ) != ERROR_SUCCESS) return S_OK;
    const StringList list = readListIfPresent(key, settings::kFolders.value);
    std::string joined;
    for (const std::string& e : list) joined += (joined.empty() ? "" : "\\") + e;
    pbsSubFolders = joined;
    return S_OK;
  });
}

namespace {

// The vaults listed in a folder whose format version's major number is 9 (`current`)
// or is not 9, joined by backslashes. `version` reads one vault's version text.
template <class ReadVersion>
HRESULT listVaultsByVersion(const std::string& parentArg, bool current, std::string& result, ReadVersion version) {
  result.clear();
  const std::string parent = zlcontrol::argumentText(parentArg);
  std::vector<std::string> parts;
  if (!parent.empty() && !splitFolderText(parent, parts)) return E_INVALIDARG;
  CRegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, computersKeyOf(parent), KEY_READ) != ERROR_SUCCESS) return S_OK;
  const StringList names = readListIfPresent(key, settings::kFolderVaults.value);
  std::string joined;
  for (const std::string& name : names) {
    if (!zlcontrol::isValidVaultName(name)) continue;
    std::string text;
    if (!version(name, text)) continue;
    text = withoutFinalNewline(text);
    int major = 0, minor = 0;
    if (text.empty() || !parseFileVersion(text, major, minor)) continue;
    if ((major == 9) != current) continue;
    joined += (joined.empty() ? "" : "\\") + name;
  }
  result = joined;
  return S_OK;
}

}  // namespace

HRESULT zlcontrol::Vaults::GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  pbsVaults.clear();
  return guarded([&]() -> HRESULT {
    // The registry value first, then the settings file through the property reader.
    return listVaultsByVersion(bsParentFolder, true, pbsVaults, [&](const std::string& name, std::string& text) {
      if (registryFileVersion(name, text)) return true;
      return SUCCEEDED(settings_.GetProperties(name, settings::kFileVersion.value, text));
    });
  });
}

HRESULT zlcontrol::Vaults::GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  pbsVaults.clear();
  return guarded([&]() -> HRESULT {
    // An old vault's settings file says its version best; the properties stand in.
    return listVaultsByVersion(bsParentFolder, false, pbsVaults, [&](const std::string& name, std::string& text) {
      if (SUCCEEDED(settings_.GetVaultInfo(name, settings::kFileVersion.value, text)) &&
          !withoutFinalNewline(text).empty())
        return true;
      if (registryFileVersion(name, text)) return true;
      return SUCCEEDED(settings_.GetProperties(name, settings::kFileVersion.value, text));
    });
  });
}

HRESULT zlcontrol::Vaults::GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  pbsFolderPath.clear();
  SetErrorInfo(0, nullptr);  // a description left by an earlier call is not this call's
  return guarded([&]() -> HRESULT {
    FolderLocation where;
    HRESULT hr = locateFolder(zlcontrol::argumentText(bsFolder), where);
    if (SUCCEEDED(hr)) pbsFolderPath = where.path;
    return hr;
  });
}

// The argument is a folder text "<computer>\<root>[\<sub>...]\<vault>": the file is
// "<vault>.keshdb" in the folder that the text names. A bare vault name (no backslash)
// is also accepted, for callers that know only the vault: its file is the one its key
// names (the default value of Vaults\<vault>); the file need not exist in either form.
HRESULT zlcontrol::Vaults::GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) {
  const std::string argument = zlcontrol::argumentText(bsVaultName);
  const std::string vault = zlcontrol::afterLastBackslash(argument);
  if (!gbIsValidVaultName(vault)) return E_INVALIDARG;
  if (vault == argument) {
    CRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + vault, KEY_QUERY_VALUE) != ERROR_SUCCESS)
      return E_ZLC_INVALID_OPERATION;
    std::string stored;
    if (settings::glReadString(key, settings::kVaultFolder, stored) != ERROR_SUCCESS || stored.empty())
      return E_ZLC_CANT_READ_REGISTRY;
    std::string usable;
    if (!ConvertPath(stored).mhConnectPath(usable, "", "")) return E_FAIL;
    pbsKeshdbFilePath = usable;
    return S_OK;
  }
  std::string folder;
  HRESULT hr = GetFolderPath(argument, folder);
  if (FAILED(hr)) return hr;
  std::string usable;
  if (!ConvertPath(folder).mhConnectPath(usable, "", "")) return E_FAIL;
  pbsKeshdbFilePath = withSeparator(usable) + vault + ".keshdb";
  return S_OK;
}

HRESULT zlcontrol::Vaults::GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) {
  return guarded([&]() -> HRESULT {
    std::map<std::string, std::string> folders;
    HRESULT hr = mhCollectVaultFolders(folders, "", 0);
    if (SUCCEEDED(hr)) hr = mhCollectVaultFolders(folders, "<local>", 0);
    if (FAILED(hr)) return hr;
    auto at = folders.find(zlcontrol::argumentText(bsVaultName));
    pbsVaultFolder = at == folders.end() ? std::string() : at->second;
    return S_OK;
  });
}

HRESULT zlcontrol::Vaults::DoesVaultExist(const std::string& bsVaultName) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  const std::string given = zlcontrol::argumentText(bsVaultName);
  std::string name = zlcontrol::vaultKeyName(given);
  if (name.empty()) return S_FALSE;
  // A name with a key separator would name a key below some vault's key.
  if (!zlcontrol::isValidVaultName(name)) return E_INVALIDARG;
  CRegKey vault;
  return vault.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + name, KEY_READ) == ERROR_SUCCESS ? S_OK
                                                                                                          : S_FALSE;
}

HRESULT zlcontrol::Vaults::GetVaults(std::string& pbsVaults) {
  return guarded([&]() -> HRESULT {
    CRegKey vaults;
    if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ) != ERROR_SUCCESS) {
      pbsVaults.clear();
      return S_OK;
    }
    std::string all, name;
    for (DWORD i = 0; gvEnumSubKey(vaults, i, name); ++i) all += name + "\n";
    gvCloseKey(vaults);
    pbsVaults = all;
    return S_OK;
  });
}

// ---- folders ----

HRESULT zlcontrol::Vaults::CreateFolder(const std::string& bsFolder) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  return guarded([&]() -> HRESULT {
    std::string text = zlcontrol::argumentText(bsFolder);
    if (!text.empty() && text.back() == '\\') text.pop_back();
    if (text.find('\\') == std::string::npos)
      return refuse(E_INVALIDARG,
                    "The folder \"" + text + "\" names no root folder: it must begin with \"<computer>\\<root>\".");
    FolderLocation where;
    if (HRESULT hr = locateFolder(text, where); FAILED(hr)) return hr;
    if (!isFolder(where.root))
      return refuse(E_KESH_ARCHIVE_ROOT_FOLDER_DOES_NOT_EXIST, "The root folder " + where.root + " of \"" + text +
                                                                   "\" is not a folder" + errnoText(where.root) + ".");

    // The missing folders from the top down; a failure later removes the top-most one made.
    std::string current = where.root;
    size_t firstMade = where.parts.size();
    auto undoFolders = [&] {
      if (firstMade < where.parts.size())
        plat::removeTreeBelow(where.root, joinParts(where.parts, 2, firstMade + 1, '/'));
    };
    for (size_t i = 2; i < where.parts.size(); ++i) {
      current += (current == "/" ? "" : "/") + where.parts[i];
      bool made = false;
      if (!makeFolder(current, made)) {
        const std::string why = cannotMake(current);
        undoFolders();
        return refuse(E_ZLC_CANT_CREATE_DIR, why);
      }
      if (made && firstMade == where.parts.size()) firstMade = i;
    }

    try {
      // The deepest key of the text that exists; the rest are made below it.
      size_t existing = where.parts.size();
      for (; existing > 0; --existing) {
        CRegKey probe;
        if (probe.Open(HKEY_LOCAL_MACHINE, computersKeyOf(joinParts(where.parts, 0, existing, '\\')), KEY_READ) ==
            ERROR_SUCCESS)
          break;
      }
      if (existing == 0)
        throw plat::ComError(E_ZLC_CANT_OPEN_REGISTRY, "No key of the folder \"" + text +
                                                           "\" can be opened below HKEY_LOCAL_MACHINE\\" +
                                                           std::string(kComputersKey) + ".");
      CRegKey key;
      gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, computersKeyOf(joinParts(where.parts, 0, existing, '\\')));
      for (size_t i = existing; i < where.parts.size(); ++i) {
        StringList folders = readListIfPresent(key, settings::kFolders.value);
        if (!listHolds(folders, where.parts[i])) {
          folders.push_back(where.parts[i]);
          gvSetStringList(key, settings::kFolders.value, folders);
        }
        CRegKey child;
        if (const LONG created = child.Create(key, where.parts[i], KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
            created != ERROR_SUCCESS)
          throw plat::ComError(E_ZLC_CANT_WRITE_TO_REGISTRY,
                               "The key HKEY_LOCAL_MACHINE\\" + computersKeyOf(joinParts(where.parts, 0, i + 1, '\\')) +
                                   " cannot be created" + becauseOf(created) + ".");
        key.Attach(child.Detach());
      }
    } catch (...) {
      undoFolders();
      throw;
    }
    return S_OK;
  });
}

HRESULT zlcontrol::Vaults::RemoveFolder(const std::string& bsFolder) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  return guarded([&]() -> HRESULT {
    std::string text = zlcontrol::argumentText(bsFolder);
    if (!text.empty() && text.back() == '\\') text.pop_back();
    std::vector<std::string> parts;
    if (!splitFolderText(text, parts) || parts.size() < 2) return E_INVALIDARG;
    if (mbFolderHasVaults(text, 0)) return E_ZLC_VAULT_EXISTS;
    const size_t last = text.find_last_of('\\');
    const std::string parent = text.substr(0, last);
    const std::string name = text.substr(last + 1);
    FolderLocation where;
    if (HRESULT hr = locateFolder(text, where); FAILED(hr)) return hr;
    if (parts.size() < 3) return E_ZLC_CANT_DELETE_ROOT_FOLDER;
    switch (protectionOf(where.path)) {
      case Protection::SystemFolder:
        return E_ACCESSDENIED;
      case Protection::RootFolder:
        return E_ZLC_CANT_DELETE_ROOT_FOLDER;
      case Protection::VaultData:
        return E_ZLC_VAULT_EXISTS;
      case Protection::None:
        break;
    }

    CRegKey parentKey;
    if (parentKey.Open(HKEY_LOCAL_MACHINE, computersKeyOf(parent), KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) ==
        ERROR_SUCCESS) {
      removeFromList(parentKey, settings::kFolders.value, name);
      gbDeleteKeyTree(parentKey, name);
    }
    bool deleted = true;
    mvDeleteFolderTree(where.root, where.relative(), deleted);
    return deleted ? S_OK : S_FALSE;
  });
}

// ---- vaults ----

HRESULT zlcontrol::Vaults::InstallVault(const std::string& bsVaultName, const std::string& bsValueNames,
                                        const std::string& bsValues) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  SetErrorInfo(0, nullptr);  // a description left by an earlier call is not this call's
  return guarded([&]() -> HRESULT {
    const std::string argument = zlcontrol::argumentText(bsVaultName);
    const size_t last = argument.find_last_of('\\');
    const std::string vault = last == std::string::npos ? argument : argument.substr(last + 1);
    if (!zlcontrol::isValidVaultName(vault))
      return refuse(E_INVALIDARG, "\"" + vault +
                                      "\" cannot be a vault name: a vault name is a non-empty name without \"\\\", "
                                      "\"/\" or control characters, other than \".\" and \"..\".");
    if (HRESULT hr = DoesVaultExist(vault); hr == S_OK)
      return refuse(E_ZLC_VAULT_EXISTS, "A vault named \"" + vault + "\" exists already (HKEY_LOCAL_MACHINE\\" +
                                            vaultKeyOf(vault) + " or a folder's list of vaults).");
    else if (FAILED(hr))
      return hr;
    if (last == std::string::npos)
      return refuse(E_INVALIDARG, "\"" + argument + "\" names no folder: give <folder>\\<vault>, for example \"" +
                                      settings::kLocalComputerKeyName + "\\Archives\\" + vault + "\".");
    const std::string folderText = argument.substr(0, last);

    // The names and values are checked as a whole before anything is made: one value
    // per name, names that can be value names, a VaultID (a GUID text) before a VaultType.
    const std::vector<std::string> names = zlcontrol::splitClosedList(bsValueNames);
    const std::vector<std::string> values = zlcontrol::splitClosedList(bsValues);
    if (values.size() < names.size())
      return refuse(E_INVALIDARG, "The settings of vault \"" + vault + "\" give fewer values than names.");
    std::string vaultId;
    for (size_t i = 0; i < names.size(); ++i) {
      if (!plat::isValidUtf8(names[i]) || !plat::isValidUtf8(values[i]) || plat::utf16Length(names[i]) > 16383 ||
          plat::utf16Length(values[i]) > kMaxValueUnits)
        return refuse(E_INVALIDARG, "The setting \"" + names[i] + "\" of vault \"" + vault +
                                        "\" is not valid UTF-8 or is longer than a value name or value may be.");
      if (plat::iequals(names[i], settings::kVaultID.value)) {
        GUID id{};
        if (!plat::guidFromString(values[i], id) || values[i].front() == '{')
          return refuse(E_INVALIDARG, "The VaultID \"" + values[i] + "\" of vault \"" + vault +
                                          "\" is not a GUID text without braces.");
        vaultId = values[i];
      } else if (plat::iequals(names[i], "VaultType") && vaultId.empty()) {
        return refuse(E_INVALIDARG, "The VaultType of vault \"" + vault + "\" comes before its VaultID.");
      }
    }

    FolderLocation where;
    if (HRESULT hr = locateFolder(argument, where); FAILED(hr)) return hr;
    // A vault folder inside another vault's folders (a vault named "3" in a vault
    // folder would be that vault's archive folder 3), or around them, or in the
    // machine's state, would mix with them and go when they go. (The state root's
    // "vaults" folder is the one place below it meant for vaults.)
    switch (protectionOf(where.path)) {
      case Protection::SystemFolder:
        return refuse(E_INVALIDARG, "The vault folder " + where.path + " is \"/\" or holds the state root " +
                                        plat::stateRoot() + ".");
      case Protection::RootFolder:
        return refuse(E_INVALIDARG, "The vault folder " + where.path + " is, or holds, a registered root folder.");
      case Protection::VaultData:
        return refuse(E_INVALIDARG, "The vault folder " + where.path + " holds another vault's folders.");
      case Protection::None:
        break;
    }
    if (isMachineState(where.path))
      return refuse(E_INVALIDARG, "The vault folder " + where.path +
                                      " lies in the server's own data in the state root " + plat::stateRoot() +
                                      ": a vault below the state root belongs in its \"vaults\" folder or in a root "
                                      "folder registered there other than the server's own folders.");
    for (const std::string& data : vaultDataFolders())
      if (plat::pathIsWithin(where.path, data))
        return refuse(E_INVALIDARG,
                      "The vault folder " + where.path + " lies inside another vault's folder " + data + ".");
    if (HRESULT hr = CreateFolder(folderText); FAILED(hr)) return hr;

    bool madeVaultFolder = false;

    // From here a failure removes what this call made on disk and the vault's key. The key
    // comes first, the folders after it: a process killed in between leaves a key (with
    // the server's mark of an install under way) that names every folder it made, so
    // that the server's next start can undo it; folders made first would be left with
    // no key to name them.
    std::vector<std::string> made;
    bool keyMade = false;
    auto undo = [&] {
      if (madeVaultFolder) {
        plat::removeTreeBelow(where.root, where.relative());
      } else {
        for (auto it = made.rbegin(); it != made.rend(); ++it) plat::removeTreeBelow(where.path, *it);
      }
      if (keyMade) {
        CRegKey vaults;
        if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ | KEY_WRITE) == ERROR_SUCCESS)
          gbDeleteKeyTree(vaults, vault);
      }
    };
    try {
      // The vault's keys appear at once with all their values (one transaction): a
      // reader never sees the key without the values given with it (the server's
      // install gives a mark that its install has not ended, settings::kInstallPending).
      plat::RegistryTransaction transaction;
      if (transaction.result() != ERROR_SUCCESS)
        throw plat::ComError(E_ZLC_CANT_OPEN_REGISTRY, "The settings store " + plat::registryPath() +
                                                           " cannot begin a transaction" +
                                                           becauseOf(transaction.result()) + ".");
      CRegKey key;
      keyMade = true;  // DoesVaultExist said there was none
      gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, vaultKeyOf(vault));
      for (size_t i = 0; i < names.size(); ++i) {
        if (plat::iequals(names[i], settings::kFileVersion.value)) continue;
        if (plat::iequals(names[i], "VaultType")) {
          if (!gbStoreVaultType(vaultId, values[i]))
            throw plat::ComError(E_ZLC_CANT_WRITE_TO_REGISTRY,
                                 "The VaultType of vault \"" + vault + "\" cannot be stored in the registry.");
          continue;
        }
        gvSetString(key, names[i], values[i]);
      }
      gvSetString(key, settings::kFileVersion.value, gzFormatKeyPath("%d.%d", 9, 0));

      CRegKey table;
      gvCreateKeyPath(table, HKEY_LOCAL_MACHINE, archiveTableKeyOf(vault));
      for (int i = 0; i < kArchiveCount; ++i)
        gvSetString(table, settings::gzArchiveTableValue(static_cast<unsigned>(i)),
                    where.path + "/" + gzFormatKeyPath("%X", i));

      CRegKey folderKey;
      gvCreateKeyPath(folderKey, HKEY_LOCAL_MACHINE, computersKeyOf(folderText));
      StringList listed = readListIfPresent(folderKey, settings::kFolderVaults.value);
      if (!listHolds(listed, vault)) {
        listed.push_back(vault);
        gvSetStringList(folderKey, settings::kFolderVaults.value, listed);
      }
      if (const LONG committed = transaction.commit(); committed != ERROR_SUCCESS)
        throw plat::ComError(E_ZLC_CANT_WRITE_TO_REGISTRY, "The keys of vault \"" + vault +
                                                               "\" cannot be written to the settings store " +
                                                               plat::registryPath() + becauseOf(committed) + ".");

      if (!makeFolder(where.path, madeVaultFolder)) throw plat::ComError(E_ZLC_CANT_CREATE_DIR, cannotMake(where.path));
      std::vector<std::string> folders;
      for (int i = 0; i < kArchiveCount; ++i) folders.push_back(gzFormatKeyPath("%X", i));
      folders.push_back("0/Images");
      folders.push_back("0/Plugins");
      for (const std::string& f : folders) {
        bool madeThis = false;
        if (!makeFolder(where.path + "/" + f, madeThis))
          throw plat::ComError(E_ZLC_CANT_CREATE_DIR, cannotMake(where.path + "/" + f));
        if (madeThis && f.find('/') == std::string::npos) made.push_back(f);
      }
    } catch (...) {
      undo();
      throw;
    }
    return S_OK;
  });
}

HRESULT zlcontrol::Vaults::RemoveVault(const std::string& bsVaultName) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  return guarded([&]() -> HRESULT {
    const std::string vault = zlcontrol::argumentText(bsVaultName);
    if (!zlcontrol::isValidVaultName(vault)) return E_INVALIDARG;
    std::string folderText;
    if (HRESULT hr = GetVaultFolder(vault, folderText); FAILED(hr)) return hr;
    // A vault with neither its key nor a folder's entry is not there to remove: saying
    // it was removed would be false.
    CRegKey key;
    const bool keyThere =
        key.Open(HKEY_LOCAL_MACHINE, std::string(kVaultsKey) + "\\" + vault, KEY_READ | KEY_SET_VALUE) == ERROR_SUCCESS;
    if (folderText.empty() && !keyThere) return E_ZLC_VAULT_DOESNT_EXIST;
    std::vector<std::string> archives;
    const HRESULT pathsRead = readArchivePaths(vault, archives);

    // The mark of the removal comes first, while the key still names every folder: a
    // stop or a kill from here on leaves the key with it, and the server's next start
    // ends the removal (the folders, then the key). The key went first once, and a kill
    // in between left the folders with nothing to name them, for good.
    // The secrets the key names (the sealed passwords of the vault's own users, the
    // vault's type) go with it, unless something else names one. They are listed as
    // pending first (SecretReferences.h): a kill once the key is gone leaves them to the
    // next start, which deletes them at once.
    std::vector<std::string> secrets;
    if (keyThere) {
      secrets = gzSecretNamesBelowKey(std::string(kVaultsKey) + "\\" + vault);
      if (glMarkSecretsPending(secrets, "removal of vault " + vault) != ERROR_SUCCESS)
        return E_ZLC_CANT_WRITE_TO_REGISTRY;
      gvSetString(key, settings::kRemovePending.value, "1");
    }
    key.Close();

    // The mark takes the vault's folders out of what counts as vault data, so what still
    // counts belongs to others.
    bool complete = SUCCEEDED(pathsRead);
    for (const std::string& given : archives) {
      const std::string path = usableLocalPath(given);
      if (path.empty() || protectionOf(path) != Protection::None) {
        complete = false;
        continue;
      }
      if (path == "/") {
        complete = false;
        continue;
      }
      mvDeleteFolderTree(plat::parentDirectory(path), plat::baseName(path), complete);
    }

    CRegKey vaults;
    if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) == ERROR_SUCCESS &&
        gbDeleteKeyTree(vaults, vault) && gsRemoveSecretsNoLongerNamed(secrets).failures.empty())
      glClearSecretsPending(secrets);
    if (!folderText.empty()) {
      CRegKey folderKey;
      if (folderKey.Open(HKEY_LOCAL_MACHINE, computersKeyOf(folderText),
                         KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE) == ERROR_SUCCESS)
        removeFromList(folderKey, settings::kFolderVaults.value, vault);
    }
    return complete ? S_OK : S_FALSE;
  });
}

HRESULT zlcontrol::Vaults::GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  return guarded([&]() -> HRESULT {
    const std::string vault = zlcontrol::argumentText(bsVaultName);
    if (!zlcontrol::isValidVaultName(vault)) return E_INVALIDARG;
    std::vector<std::string> paths;
    if (HRESULT hr = readArchivePaths(vault, paths); FAILED(hr)) return hr;
    std::string text;
    for (const std::string& p : paths) text += p + "\n";
    pbsPaths = text;
    return S_OK;
  });
}

// A move beside the server (the configuration program's Relocate, its helper) changes
// where the server's data is without the server's audit: the event log gets a line of
// who asked, which folder went where, and how it ended.
HRESULT zlcontrol::Vaults::MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) {
  const std::string vault = zlcontrol::argumentText(bsVaultName);
  std::string source;
  std::vector<std::string> paths;
  if (zlcontrol::isValidVaultName(vault) && iArc >= 0 && iArc < kArchiveCount &&
      SUCCEEDED(readArchivePaths(vault, paths)))
    source = paths[static_cast<size_t>(iArc)];
  const HRESULT hr = mhMoveArchive(bsVaultName, iArc, bsDest, false);
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  const std::string what = "Relocation of archive folder " + std::to_string(iArc) + " of vault '" + vault +
                           "' from \"" + source + "\" to \"" + zlcontrol::argumentText(bsDest) + "\" by '" +
                           plat::callingAccount() + "'";
  plat::eventLogToolEntry(FAILED(hr) ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE,
                          what + (FAILED(hr)      ? ": failed with " + std::string(code) + "."
                                  : hr == S_FALSE ? ": done; the old folder was kept (" + std::string(code) + ")."
                                                  : ": done."));
  return hr;
}

HRESULT zlcontrol::Vaults::MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc,
                                                   const std::string& bsDest) {
  return mhMoveArchive(bsVaultName, iArc, bsDest, true);
}

HRESULT zlcontrol::Vaults::mhMoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest,
                                         bool serverHoldsVault) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  return guarded([&]() -> HRESULT {
    if (iArc < 0 || iArc >= kArchiveCount) return E_INVALIDARG;
    const std::string vault = zlcontrol::argumentText(bsVaultName);
    const std::string destGiven = zlcontrol::argumentText(bsDest);
    if (!zlcontrol::isValidVaultName(vault)) return E_INVALIDARG;
    if (!isAcceptableDestination(destGiven))
      return refuse(E_INVALIDARG,
                    "The destination \"" + destGiven +
                        "\" is not an absolute folder path (\"/...\" or a network path \"\\\\host\\share\\...\"), "
                        "or it holds \".\" or \"..\" parts or control characters, or it is the file "
                        "system's root. Nothing was moved.");
    // A running server writes versions into the archive folders; those written while the
    // folder is copied would stay in the old folder and go with it. Beside a running
    // server only the server itself moves a folder, holding the vault's requests off.
    if (!serverHoldsVault && plat::lockedPid(plat::servicePidFilePath(kServiceName)) > 0) {
      char number[8];
      std::snprintf(number, sizeof number, "%d", static_cast<int>(iArc));
      plat::ComPtr<IErrorInfo> info = gpoMakeErrorInfo(
          "A server runs on this computer's state root and serves vault '" + vault +
          "': versions written during the copy would be lost with the old folder. Move the archive folder through "
          "the running server, which holds the vault's requests off meanwhile: cvctl move-archive " +
          vault + " " + number + " " + destGiven + " (control command 120), or stop the server first.");
      if (info) SetErrorInfo(0, info.get());
      return E_ZLC_INVALID_OPERATION;
    }
    std::vector<std::string> paths;
    if (HRESULT hr = readArchivePaths(vault, paths); FAILED(hr)) return hr;

    const std::string sourceText = paths[static_cast<size_t>(iArc)];
    const std::string source = usableLocalPath(sourceText);
    if (source.empty())
      return refuse(E_ACCESSDENIED, "Archive folder " + std::to_string(iArc) + " of vault '" + vault + "' (\"" +
                                        sourceText + "\") is not a folder this computer reaches: nothing was moved.");
    std::string unreachable;
    const std::string target = usableLocalPath(destGiven, &unreachable);
    const bool network = isNetworkPathText(destGiven);
    if (target.empty())
      return refuse(E_INVALIDARG,
                    "The destination \"" + destGiven + "\" cannot be reached from this computer" +
                        (network ? std::string(": the server reaches a network path only through the folder where its "
                                               "share is mounted (a CIFS mount, or a mapping in the registry's "
                                               "Shares key)")
                                 : std::string()) +
                        (unreachable.empty() ? std::string() : " (" + unreachable + ")") + ". Nothing was moved.");
    // A copy into itself would never end, and deleting the source would delete the copy;
    // a target that holds vault data or the machine's state would mix with it.
    // Texts are not enough: another spelling, a link or a bind mount can name the same
    // folder, so the folders are compared by identity (device and inode) as well.
    if (plat::pathIsWithin(target, source) || plat::pathIsWithinByIdentity(target, source) ||
        plat::pathIsWithinByIdentity(source, target))
      return refuse(E_INVALIDARG, "The destination " + target + " is archive folder " + std::to_string(iArc) +
                                      " itself (" + source + "), lies inside it or holds it. Nothing was moved.");
    switch (protectionOf(target)) {
      case Protection::SystemFolder:
        return refuse(E_INVALIDARG, "The destination " + target + " is \"/\" or holds the state root " +
                                        plat::stateRoot() + ". Nothing was moved.");
      case Protection::RootFolder:
        return refuse(E_INVALIDARG,
                      "The destination " + target + " is, or holds, a registered root folder. Nothing was moved.");
      case Protection::VaultData:
        return refuse(E_INVALIDARG, "The destination " + target +
                                        " is, or holds, a folder of vault data (a vault folder or an archive "
                                        "folder). Nothing was moved.");
      case Protection::None:
        break;
    }
    if (isMachineState(target))
      return refuse(E_INVALIDARG, "The destination " + target + " lies in the server's own data in the state root " +
                                      plat::stateRoot() +
                                      " (its settings, secrets and logs): an archive folder below the state root "
                                      "belongs in its \"vaults\" folder or in a root folder registered there. Nothing "
                                      "was moved.");
    // The table names what the server can use: a network path by the folder where its
    // share is mounted (the archive paths are local folders).
    const std::string stored = network ? target : destGiven;

    struct stat before {};
    const bool targetExisted = ::lstat(target.c_str(), &before) == 0;
    // A record of the move before anything is copied: a kill from here on leaves it, and
    // the next start of the server ends the move's clean-up (FinishInterruptedMoves).
    ArchiveMoveRecord record{vault, iArc, sourceText, stored, targetExisted};
    if (const int err = record.write(); err != 0)
      return refuse(E_ZLC_CANT_CREATE_DIR, "The record of the move (" + record.path() +
                                               ") cannot be written: " + std::strerror(err) + ". Nothing was moved.");
    struct Forget {
      ArchiveMoveRecord& record;
      ~Forget() { record.remove(); }
    } forget{record};
    moveStep("recorded");
    auto dropCopy = [&] {
      bool dropped = true;
      if (!targetExisted) mvDeleteFolderTree(plat::parentDirectory(target), plat::baseName(target), dropped);
    };
    // The source goes only after the copy is complete, on disk and checked against it.
    bool sameFolder = false;
    if (!mbCopyFolderTree(source, target, sameFolder) || sameFolder) {
      dropCopy();
      return refuse(E_ACCESSDENIED,
                    sameFolder ? "The destination " + target + " is archive folder " + std::to_string(iArc) +
                                     " itself. Nothing was moved."
                               : "Archive folder " + std::to_string(iArc) + " (" + source +
                                     ") could not be copied whole to " + target +
                                     " (an entry could not be read or written, the disk is full, an entry is not a "
                                     "file or folder, or the copy does not hold every file with its size). The "
                                     "vault keeps the old folder" +
                                     (targetExisted ? "; what was copied stays in the folder, which existed before"
                                                    : "; the partial copy was removed") +
                                     ".");
    }
    moveStep("copied");

    try {
      CRegKey table;
      gvOpenKeyPathOrThrow(table, HKEY_LOCAL_MACHINE, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                           archiveTableKeyOf(vault));
      gvSetString(table, settings::gzArchiveTableValue(static_cast<unsigned>(iArc)), stored);
    } catch (...) {
      dropCopy();
      throw;
    }
    moveStep("switched");

    // The registry names the copy now; the old folder goes unless something else lives there.
    if (protectionOf(source) != Protection::None) return S_FALSE;
    bool deleted = true;
    mvDeleteFolderTree(plat::parentDirectory(source), plat::baseName(source), deleted);
    return deleted ? S_OK : S_FALSE;
  });
}

HRESULT zlcontrol::Vaults::FinishInterruptedMoves(std::string& pbsReport) {
  std::lock_guard hold(zlcontrol::lockOfAllVaults());
  pbsReport.clear();
  return guarded([&]() -> HRESULT {
    const std::string folder = movesFolder();
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(kRecordTempStem, 0) == 0)
          ::unlink((folder + "/" + name).c_str());  // a record whose write a kill cut off
        else if (name.rfind("move-", 0) == 0)
          names.push_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    bool whole = true;
    for (const std::string& name : names) {
      const std::string recordPath = folder + "/" + name;
      std::string text;
      zlcontrol::ArchiveMoveFacts move;
      if (plat::readFile(recordPath, text, zlcontrol::kMaxArchiveMoveRecordBytes + 1) != 0 ||
          !zlcontrol::parseArchiveMoveRecord(text, move)) {
        pbsReport += "The record " + recordPath +
                     " of an archive move a stop cut off cannot be read; it was left for an administrator to look at "
                     "(the move's folders may hold a partial copy or what is left of an old folder).\n";
        whole = false;
        continue;
      }
      const std::string what = "The move of archive folder " + std::to_string(move.folder) + " of vault '" +
                               move.vault + "' from " + move.source + " to " + move.destination +
                               ", which a stop of the server cut off, ";
      std::vector<std::string> paths;
      std::string line;
      if (FAILED(readArchivePaths(move.vault, paths))) {
        line = what +
               "left its folders as they were: the vault's archive table cannot be read (the vault was "
               "removed?).";
      } else {
        const std::string& named = paths[static_cast<size_t>(move.folder)];
        const std::string source = usableLocalPath(move.source);
        const std::string target = usableLocalPath(move.destination);
        auto deleteFolder = [&](const std::string& path, const std::string& gone, const std::string& kind) {
          struct stat st {};
          if (path.empty() || ::lstat(path.c_str(), &st) != 0) return what + "had " + gone + ".";
          if (protectionOf(path) != Protection::None || path == "/") {
            whole = false;
            return what + "left " + kind + " " + path + ": it is, or holds, a folder that must stay.";
          }
          bool deleted = true;
          mvDeleteFolderTree(plat::parentDirectory(path), plat::baseName(path), deleted);
          if (!deleted) whole = false;
          return what + (deleted ? "was cleaned up: " + kind + " " + path + " was deleted."
                                 : "could not delete all of " + kind + " " + path + "; what is left stays.");
        };
        if (named == move.destination && named != move.source) {
          line = deleteFolder(source, "ended: its old folder is gone", "what was left of the old folder");
        } else if (named == move.source) {
          if (move.destinationExisted)
            line = what + "did not reach its end: the vault keeps " + move.source + "; what was copied to " +
                   move.destination + " stays there (that folder existed before the move).";
          else if (target.empty() || plat::pathIsWithin(target, source) || plat::pathIsWithinByIdentity(target, source))
            line = what + "did not reach its end: the vault keeps " + move.source + "; " + move.destination +
                   " was left as it is.";
          else
            line = deleteFolder(target, "not begun its copy: the vault keeps " + move.source,
                                "the partial copy (the vault keeps " + move.source + ")");
        } else {
          whole = false;
          line = what + "left its folders as they were: the archive table names neither folder now (" + named + ").";
        }
      }
      pbsReport += line + "\n";
      ::unlink(recordPath.c_str());
      plat::syncParent(recordPath);
    }
    // Archive tables written before a move stored the mounted folder of a network path
    // hold that path as the move was given it, which the vault's requests refuse (the
    // archive paths are local folders): the folder where its share is mounted takes its
    // place. A share not mounted now leaves the row, and its line says why.
    CRegKey vaults;
    if (vaults.Open(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ) == ERROR_SUCCESS) {
      std::string vault;
      for (DWORD i = 0; gvEnumSubKey(vaults, i, vault); ++i) {
        std::vector<std::string> paths;
        if (!zlcontrol::isValidVaultName(vault) || FAILED(readArchivePaths(vault, paths))) continue;
        for (int n = 0; n < kArchiveCount; ++n) {
          const std::string& row = paths[static_cast<size_t>(n)];
          if (!isNetworkPathText(row)) continue;
          const std::string what =
              "Archive folder " + std::to_string(n) + " of vault '" + vault + "' is stored as the network path " + row;
          std::string why;
          const std::string mounted = usableLocalPath(row, &why);
          if (mounted.empty()) {
            whole = false;
            pbsReport += what + ", which this computer does not reach" + (why.empty() ? "" : " (" + why + ")") +
                         ": the vault's requests for that folder fail until its share is mounted (a CIFS mount, or a "
                         "mapping in the registry's Shares key); the next start stores the mounted folder.\n";
            continue;
          }
          try {
            CRegKey table;
            gvOpenKeyPathOrThrow(table, HKEY_LOCAL_MACHINE, KEY_READ | KEY_SET_VALUE, archiveTableKeyOf(vault));
            gvSetString(table, settings::gzArchiveTableValue(static_cast<unsigned>(n)), mounted);
            pbsReport += what + " (as a move stored it before moves stored the mounted folder); it is now stored as " +
                         mounted + ", the folder where its share is mounted.\n";
          } catch (const plat::ComError& e) {
            whole = false;
            pbsReport += what + "; the folder where its share is mounted, " + mounted +
                         ", could not be stored in its place (" + e.Description() + ").\n";
          }
        }
      }
    }
    return whole ? S_OK : S_FALSE;
  });
}

HRESULT zlcontrol::Vaults::UpgradeVault(const std::string& bsVaultName) { return UpgradeVaultEx(bsVaultName, nullptr); }

HRESULT zlcontrol::Vaults::UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) {
  // The upgrade runs in the server (IVaultUpgrade.h); no process lock: it takes long,
  // and the server's own claim of the vault keeps a second upgrade out.
  plat::ComPtr<IVaultUpgrade> upgrade;
  if (FAILED(CoCreateInstance(CLSID_VaultUpgrade, upgrade)) || !upgrade) {
    plat::ComPtr<IErrorInfo> info =
        gpoMakeErrorInfo("Vault upgrades run in the server: upgrade vault '" + oVaultName +
                         "' on the server that serves it (cvctl upgrade, control command 146).");
    if (info) SetErrorInfo(0, info.get());
    return E_NOTIMPL;
  }
  return upgrade->Upgrade(oVaultName, poCallback);
}

// ---- the server state ----

HRESULT zlcontrol::Vaults::IsServerStarted() {
  return guarded([&]() -> HRESULT {
    // The service program lies beside this module.
    const std::string module = plat::modulePathOf(reinterpret_cast<const void*>(&anchorOfThisModule));
    const plat::ServiceIdentity service{
        kServiceName, kServiceUnit, module.empty() ? std::string() : plat::parentDirectory(module) + "/" + kServiceName,
        "-Service"};
    auto control = plat::openServiceControl(service);
    if (!control) return E_FAIL;
    // Without a service manager the service is installed when its program is there.
    if (control->backEnd() == plat::ServiceBackEnd::PidFile && ::access(service.program.c_str(), X_OK) != 0)
      return E_ZLC_INVALID_OPERATION;
    DWORD state = SERVICE_STOPPED;
    const LONG rc = control->queryState(state);
    if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return E_ZLC_INVALID_OPERATION;
    if (rc != ERROR_SUCCESS) return E_FAIL;
    return state == SERVICE_RUNNING ? S_OK : S_FALSE;
  });
}
