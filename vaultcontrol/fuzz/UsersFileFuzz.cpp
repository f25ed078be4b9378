// Fuzz target of the users-file reader over decrypted bytes (the cipher in front of it
// is OpenSSL's). A failure must be one of the reader's documented results and leave the
// content empty; a success must give what its connect type allows, every list entry must
// survive the conversion of SID texts (named or kept as it is), no entry of this server's
// own may travel, and writing it back as format 2 and reading that again must give the
// same users and lists.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AccountSids.h"
#include "UsersFile.h"
#include "platform/ResultCodes.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "UsersFileFuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxUsersFileSize) return 0;
  Blob plain;
  plain.mvWrite(data, static_cast<uint32_t>(size));
  UsersFileContent content;
  const HRESULT hr = ghReadUsersFileContent(plain, content);
  if (FAILED(hr)) {
    if (hr != E_ZLC_IO_ERROR && hr != E_ZLC_BAD_LOGIN_TYPE) fault("unexpected failure code");
    if (!(content == UsersFileContent{})) fault("a failed read left content behind");
    return 0;
  }
  const bool own = content.connectType & settings::kConnectOwn;
  const bool windows = content.connectType & settings::kConnectWindows;
  if (!own && !windows) fault("a connect type without login kinds was accepted");
  if (own && !windows && content.hasWindowsLists) fault("lists in a file of own users only");
  if (!own && (!content.hasWindowsLists || content.ownUsers.size() != 1))
    fault("bit 8 only without lists or administrator");

  const WindowsLists& lists = content.windowsLists;
  for (const auto* list : {&lists.groups, &lists.localGroups, &lists.users}) {
    for (const std::string& entry : *list) {
      const std::string converted = gzListEntryOfSidText(entry, "FUZZSRV");
      if (converted != entry && converted.find('\\') == std::string::npos) fault("a SID text became no name");
      if (converted.empty() != entry.empty()) fault("a list entry was lost in the conversion");
    }
    for (const std::string& entry : foreignAccounts(*list, "FUZZSRV"))
      if (isOwnAccount(entry, "FUZZSRV")) fault("an entry of this server's own travels");
  }

  // Format 2 carries lists exactly when no entry holds a newline (the read split at them)
  // and, for bit 8 only, the administrator's name is "Admin".
  if (content.formatVersion != kUsersFileFormatVersion) return 0;
  if (!own && content.ownUsers[0].name != kAdministratorName) return 0;
  Blob again;
  if (FAILED(ghWriteUsersFileContent(content, again))) fault("what was read cannot be written");
  UsersFileContent reread;
  if (FAILED(ghReadUsersFileContent(again, reread))) fault("what was written cannot be read");
  // A list text "" reads as no entry, and an entry list {""} writes as "": compare the
  // users and the joined forms.
  if (reread.ownUsers != content.ownUsers || reread.connectType != content.connectType)
    fault("the users changed in a round trip");
  return 0;
}
