// The machine's state root: where the registry, the secrets and the event log live.
//
// Privacy and ownership of what the server and its tools make (the one statement of
// the rule; the platform README repeats it):
//
//  * Private to the service's account. Everything the server and its tools make in a
//    state root, and in the vault, archive, backup and media folders they make for the
//    service, leaves "other" out: files 0640 (0600 for secrets), read-only files 0440,
//    folders 0750 (0700 for secrets). The group is the service account's own ("corvane"
//    when installed): an administrator who must read the state root (or use the
//    client-count socket, 0660) is put in it. The server and every tool that writes a
//    state root call useStateRootUmask() first thing in main(), so whatever library
//    makes a file gets the umask 027; the places that set a mode themselves (chmod,
//    fchmod) take the umask off it (lessUmask() in Files.h) or ask for the modes below.
//    SQLite's journal and WAL files take the mode of their database.
//  * Owned by the state root's owner. A tool run as root on a state root that belongs
//    to another account (the service's) gives that account every file and folder it
//    makes there, and the vault folders, databases and backup files it makes for the
//    service: giveToStateRootOwner(), giveTreeToStateRootOwner(), makeServiceDirs(),
//    makeServiceFile(). CorvaneService started as root on such a root becomes that
//    account first (becomeStateRootOwner()). Root on a root that root owns changes
//    nothing.
//  * Older roots. A state root made before these rules may hold files others can read:
//    the server takes "other" off at each start (tightenStateRoot(), and
//    tightenFolder() for its vault and archive folders).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Where the state root of a process comes from, first match wins:
//   Fixed        fixStateRoot(): the installed root of a program run for another
//                account (Installation.h), which nothing below can change;
//   Override     setStateRoot() (a tool's --root, a test's own root);
//   Environment  $CORVANE_ROOT;
//   Checkout     <checkout>/state, for a program that runs from a build folder of a
//                checkout (its own file is <checkout>/build*/bin/<name> and
//                <checkout>/scripts/run.sh is there): the root ./scripts/run.sh gives
//                the server of that checkout, so its tools find that server's settings;
//   Default      /var/lib/corvane (an installed server's root).
enum class StateRootSource { Fixed, Override, Environment, Checkout, Default };

// The folders below a state root that hold the server's own data, by name: the secret
// store, the default log folder, the replication command stores and the records of
// archive moves. (Its "vaults"
// folder is there for vaults.) Named once, for the code that makes them and the code
// that keeps vaults out of them.
inline constexpr const char* kStateSecretsFolder = "secrets";
inline constexpr const char* kStateLogFolder = "log";
inline constexpr const char* kStateCommandStoresFolder = "RfCmds";
// The records of archive-folder moves under way (the vault control's), which the next
// start of the server finds when a kill cut a move off.
inline constexpr const char* kStateArchiveMovesFolder = "archive-moves";
// The folder below a state root that is there for vaults (the default archive root).
inline constexpr const char* kStateVaultsFolder = "vaults";
// The folders above that hold the server's own data, together.
inline constexpr const char* kStateServerDataFolders[] = {kStateSecretsFolder, kStateLogFolder,
                                                          kStateCommandStoresFolder, kStateArchiveMovesFolder};

// Where a folder lies against the state root `root`, by the text of both (links
// resolved) and by identity (another spelling, a link or a bind mount of the same
// folder):
//   Outside     not the root, not above it, not in it;
//   HoldsRoot   the root itself, or a folder that holds it;
//   ServerData  the server's own data: one of kStateServerDataFolders or below it, or a
//               file of the root (registry.db, machine.key, eventlog.db, ...); a path that
//               reaches the root only by identity counts as this unless it is in the
//               vaults folder;
//   Inside      another folder below the root (its vaults folder, an archive root folder
//               an administrator made there).
// The one check of the privileged road (the configuration program's helper and cvbackup
// run for an administrator): a folder it makes must be Outside; a folder it registers,
// restores as an archive root, or moves an archive from or to must be neither HoldsRoot
// nor ServerData, or an authorised caller could have the service carry its secrets and
// keys to a folder of the caller's choosing, or delete them.
enum class StateRootPlace { Outside, HoldsRoot, ServerData, Inside };
StateRootPlace stateRootPlace(const std::string& path, const std::string& root);
// A refusal's words for a place other than Outside, naming the path and the root, e.g.
// "/var/lib/corvane/secrets lies in the server's own data in the state root
// /var/lib/corvane (its settings, secrets, keys and logs)"; empty for Outside.
std::string stateRootPlaceText(const std::string& path, const std::string& root, StateRootPlace place);

struct StateRootChoice {
  std::string path;  // without a trailing "/"
  StateRootSource source = StateRootSource::Default;
};

// The rule above, applied; creates nothing.
StateRootChoice chooseStateRoot();
// Whether `path` is chooseStateRoot().path now: the same rule without a copy of the
// path, for a value kept per root (a cache, an open store) that checks its root at every
// use and is asked many times a second.
bool isStateRoot(std::string_view path);
// The Checkout rule alone for a program in `programDirectory`: <checkout>/state, or empty
// when that folder is no build folder's bin/ of a checkout.
std::string checkoutStateRoot(const std::string& programDirectory);
// The chosen root and, in brackets, why it was chosen, for a tool's message when the
// root holds nothing it needs, e.g. "/srv/x/state (this checkout's state folder)".
std::string stateRootDescription();
// One line for the tools' --help texts: how the root is chosen.
extern const char* const kStateRootRule;

// The chosen root, created (kPrivateFolderMode) when it is not there yet: for writers.
std::string stateRoot();

// The modes of the rule above.
inline constexpr mode_t kStateRootUmask = 027;
inline constexpr unsigned kPrivateFileMode = 0640;
inline constexpr unsigned kReadOnlyFileMode = 0440;  // a stored version, a placed picture
inline constexpr unsigned kPrivateFolderMode = 0750;

// Sets the umask kStateRootUmask for this process (and the programs it starts).
void useStateRootUmask();

// For a file or folder a store makes in the state root: when this process runs as the
// superuser and the state root belongs to another account (the service's), gives `path`
// that account and group, so the service can still open what an administrator's tool
// made as root (the store's files are private to their owner). Nothing otherwise. 0 or
// the errno of the change.
int giveToStateRootOwner(const std::string& path);
// The same for `path` and everything below it (links are given, never followed): for a
// folder tree a tool has just made for the service (a new vault's folder).
int giveTreeToStateRootOwner(const std::string& path);
// makeDirs() for a folder the service will use: each folder made (`mode` less the umask)
// is given to the state root's owner. True when `path` is a folder afterwards.
bool makeServiceDirs(const std::string& path, unsigned mode = kPrivateFolderMode);
// Creates `path` empty (kPrivateFileMode) when it is not there, and gives it to the
// state root's owner: for a database file made through a library that would create it
// with its own mode and owner. 0 when it is there afterwards, or the errno.
int makeServiceFile(const std::string& path);

// For CorvaneService started by the superuser on a state root that belongs to another
// account: takes that account's uid, gid and groups (its own, from the account
// database), so everything the server makes stays the service's. Nothing for another
// caller or a root that root owns. 0, or the errno of the failed switch; `account`
// names the account taken (empty when none was).
int becomeStateRootOwner(std::string& account);

// Takes the "other" bits off what a state root made by an older build left readable:
// the root, each of its entries and the entries of its folders. Links are not
// followed. Returns how many modes were changed.
int tightenStateRoot();
// The same for `folder` and its entries down to `depth` levels (0: the folder alone):
// for the vault and archive folders the server keeps outside its state root. Only for
// folders the server owns: an archive root folder may be a folder others share.
int tightenFolder(const std::string& folder, int depth);
// Overrides the state root for this process (tests give each case its own root).
// An empty text returns to the rule's choice.
void setStateRoot(const std::string& path);
// Fixes the state root of this process to `path` for the rest of its life: the Fixed
// rule above, which setStateRoot() and CORVANE_ROOT no longer change (stateRootOption()
// refuses a --root that names another folder). stateRootFixed() tells whether it was;
// an empty text lifts it (tests).
void fixStateRoot(const std::string& path);
bool stateRootFixed();

}  // namespace plat
