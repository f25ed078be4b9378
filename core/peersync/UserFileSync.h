// Keeps the vault's own user lists the same on every server of a replicated vault,
// through the vault's users file (users.dat: archive item 1 of type 3 in archive root
// 0, kept in numbered generations by the archive module's SimpleArchive, encrypted and
// laid out by the vault control module). The vault database says which generation is
// the vault's latest and which servers hold it.
//
// The sync (mvSync, and mvPublish after a change made here): publish what changed
// here, else fetch the newest. The vault control module writes this server's lists as pending new
// content of the file. Content equal to the generation held here (the one this server
// last published, or fetched and applied) is no change here: the pending content is
// abandoned, and the vault's latest generation is fetched and applied unless it is the
// one held here. Content that differs is a change made here, by any tool (a log-in's
// new user or password, cvvault, the configuration program, directory
// synchronisation):
// - when the generation held here is the vault's latest, the next one is claimed in the
//   database with a compare-and-set on the latest version, so that of two servers
//   publishing at once exactly one wins; the winner commits its file, and a failed
//   commit takes the claim back (the latest version and this server's holding as they
//   were) before the failure is thrown;
// - else (another server published since, or won the race) the newer file is fetched
//   and this server's change is made again on top of it (UserFileMerge.h: the held
//   generation is the base) and published as the next generation, then applied here;
//   a change is never dropped for another server's file. A server that holds no
//   generation at all has no base: it takes the vault's file.
// A generation held here while the database names none (the one written when the
// vault's users were set up here) is the vault's first: it is published.
// A server keeps only its newest generation, so a fetch fails when the holder has
// published again meanwhile: the pass looks at the database again. The passes are
// bounded (kMaxPasses); running out of them throws E_ZLC_COULD_NOT_REPLICATE.
//
// Applying goes through the vault control module's UpdateRegFromUserFile, which
// decrypts the whole file, parses it with bounds and checks its user list before it
// rewrites this server's user keys in one registry transaction: a damaged or foreign
// file fails and leaves the lists as they were, and is not kept here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Types.h"

class SpArchiveRef;
class UserFileCodec;

// The users file's id among the files of archive root 0 (archive type 3).
inline constexpr int32_t kUsersFileId = 1;

// Brings generation `version` of the users file from one of the servers that hold it
// into this server's archive and records that this server holds it. Failures throw
// plat::ComError.
class UserFileFetcher {
 public:
  virtual ~UserFileFetcher() = default;
  virtual void mvFetch(int32_t version, const std::vector<int32_t>& holders) = 0;
};

class UserFileSync {
 public:
  // Passes before the sync gives up: each lost race (another server's claim first, or
  // its newer generation in place of the one asked for) costs one.
  static constexpr int kMaxPasses = 12;

  UserFileSync(std::string vault, SpArchiveRef& session, UserFileFetcher& fetcher);

  // Makes this server's user lists and the vault's latest users file agree (above).
  // Failures throw plat::ComError; the user lists are then as they were before the
  // failing step, and the database names no generation this server did not store.
  // A vault with no own user lists here (not set up on this server) has nothing to
  // publish: its latest file is fetched and applied when there is one.
  void mvSync();
  // mvSync after a change of the user lists made here that must reach the other
  // servers (a log-in's added user or new password): a vault with no own user lists
  // here throws E_ZLC_BAD_LOGIN_TYPE instead, as the change cannot be published.
  void mvPublish();
  // One question to the vault database: whether the vault's latest users file is newer
  // than the generation held here (or not recorded as held here). Failures throw.
  bool mbBehind();

  // Whether the pending content of the users file at `usersFile` ("<path>.tmp") equals
  // its stored generation `version` ("<path>.%04x.bin") byte for byte. Two empty files
  // are equal; a missing file is not. A file that cannot be read, or is larger than
  // the users file can be, throws E_ZLC_CANT_OPEN_LOCAL_FILE.
  static bool gbUnchanged(const std::string& usersFile, int32_t version);
  // The newest generation in this server's archive (0 when it holds none).
  int32_t miHeldGeneration();

 private:
  // The latest generation the database names and the other servers that hold it.
  int32_t miLatest(std::vector<int32_t>& holders, bool& heldHere);
  void mvRun(bool changeMadeHere);
  // Fetches the version from the servers holding it. False when the fetch failed and
  // the database's latest is another version by now (the caller looks again); other
  // failures throw.
  bool mbFetch(int32_t version, const std::vector<int32_t>& holders);
  // Applies the newest generation here (version `version`) to the registry, logging
  // `how` it came; a refusal goes through mvRefuse.
  void mvApply(int32_t version, const std::string& how);
  // Removes a refused generation and this server's record of holding it; throws `hr`.
  [[noreturn]] void mvRefuse(int32_t version, HRESULT hr);
  // Takes back the claim of `next` after its commit failed; throws `committed`.
  [[noreturn]] void mvTakeBackClaim(int32_t next, int32_t latest, HRESULT committed);
  // This server's change (`local` against `base`, the generation held here) made again
  // on top of the vault's latest file and published as the next generation.
  void mvMergeAndPublish(const UserFileCodec& codec, const std::string& base, const std::string& local);

  std::string vault_;
  SpArchiveRef& session_;
  UserFileFetcher& fetcher_;
  std::string path_;
};

// Whether an own user `user` of the vault, as this server's registry holds it, travels
// in the vault's users file: the vault has its own user keys here (UseDefaultUsers 0)
// and its log-in kinds (ConnectType) include own users, or, for the administrator
// "Admin", Windows accounts (whose file carries the administrator alone). A change of
// any other own user stays on this server and is overwritten by the next file applied.
bool gbUsersFileCarriesOwnUser(const std::string& vault, const std::string& user);

// Tests: called at named points of mvSync: "publish" (the pending content differs and
// this server is about to claim the next version in the database, with the
// compare-and-set), "commit" (the database accepted the new
// generation, the file is about to be committed). A failing result fails the step
// there as a real failure would. Empty (the default): nothing is called.
void gvSetUserFileSyncHook(std::function<HRESULT(const std::string& point)> hook);
