#pragma once
// One run of the privileged helper, as it reads it: the verb and operands of its command
// line (after its options) and what comes on its standard input. Kept apart from the
// helper's main so the fuzz target reads exactly what the helper reads.
//
//   registry                 a change of the registry as ".reg" text on standard input,
//                            every entry one that RoadKeys.h allows; all or nothing
//   secret store NAME        the secret's bytes on standard input
//   secret check NAME        bytes on standard input; the answer says whether they are
//                            the stored secret (S_OK) or not (S_FALSE), never the secret
//   secret remove NAME
//   remove-folder FOLDER     Delete Folder (FolderRegistration.h)
//   service start|stop|notify  the installed service's start, stop and settings-changed
//                            notice where its pid file, not systemd, tells its state
//   relocate                 Relocate: one archive folder of a vault moves to another
//                            folder and the vault's archive table names it, all or
//                            nothing (IZLControl::MoveArchive). Standard input holds four
//                            lines: the vault's name, the archive's number (0 to 15), the
//                            folder the archive table names for it today (the helper
//                            refuses the move when it names another) and the destination,
//                            an absolute path without "." or ".." parts. While it works
//                            the helper prints progress lines ("moving N", "moved N")
//                            before its answer line. Neither folder may be, hold or lie
//                            in the server's own data in the state root
//                            (plat::stateRootPlace HoldsRoot or ServerData).
//   new-folder PATH          New Root Folder: the local folder PATH is made (every
//                            missing level, never through a link) and the service
//                            account gets full access to it (Folgard, its default ACL
//                            too), by the service account. PATH is absolute, without "."
//                            or ".." parts, outside the state root (and not holding it:
//                            plat::stateRootPlace Outside)
//                            and outside the system's own folders (kSystemFolders).
//
// The verb comes first on the command line, so a polkit action can name it
// (org.freedesktop.policykit.exec.argv1): one action per kind of change.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gui::app {

enum class HelperVerb { Registry, SecretStore, SecretCheck, SecretRemove, RemoveFolder, Service, Relocate, NewFolder };

struct HelperRequest {
  HelperVerb verb = HelperVerb::Registry;
  std::string operand;  // the secret's name, the folder, or start|stop|notify
};

// The most the helper reads from standard input for a verb (0: it reads nothing).
size_t helperInputLimit(HelperVerb verb);

// What the relocate verb reads from standard input.
struct ArchiveMove {
  std::string vault;
  int archive = 0;
  std::string source;  // the archive's folder as the archive table names it today
  std::string target;  // the folder it moves to
};

// The standard input of a relocate run for `move`, and its reading back: false with
// `problem` for anything but four lines of the form above (the last line feed is
// optional). The checks are of form only; the helper compares the source with the registry.
std::string archiveMoveInput(const ArchiveMove& move);
bool parseArchiveMoveInput(std::string_view input, ArchiveMove& move, std::string& problem);

// A progress line of a relocate run ("moving N" or "moved N"): true with the archive's
// number and whether the move is done.
bool parseMoveProgress(std::string_view line, int& archive, bool& done);

// The system's own folders, which a new root folder may neither be nor lie in ("/" is
// refused as well).
extern const char* const kSystemFolders[];
extern const size_t kSystemFolderCount;

// Reads the operands; false with `problem` for anything else (a usage error).
bool parseHelperRequest(const std::vector<std::string>& operands, HelperRequest& request, std::string& problem);

// The checks of a request and its input before the helper does anything: the folder's
// form, the secret's name, the input's size, and for `registry` the text's syntax and
// every entry against RoadKeys.h. 0 (ERROR_SUCCESS) or the Win32 error; `problem` says
// why.
long checkHelperRequest(const HelperRequest& request, std::string_view input, std::string& problem);
// The registry verb's check (`apply` false) or its write, all or nothing (`apply` true):
// every entry one that RoadKeys.h allows, and no folder registered in the server's own
// data (roadFolderRefusal). 0 or the Win32 error (ERROR_ACCESS_DENIED for a refused
// entry), `problem` saying why.
long checkRoadRegistryChange(std::string_view input, bool apply, std::string& problem);

}  // namespace gui::app
