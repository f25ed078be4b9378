// The archive locations of one vault, without a window.
//
// A vault keeps its documents in sixteen sub-archives (0 to F), each in a folder named
// by its upper-case hex digit below the vault's folder ("<root>/<vault>/<digit>").
// GetArchivePaths of the vault-control component gives the sixteen folders, one line
// each; the page groups them by folder (the vault's folder, what is left when the digit
// is cut off) into locations. A location lists every sub-archive it holds: first and
// last are the lowest and highest of them and count how many there are, so a folder that
// holds 0-3 and 8-F counts 12, wherever another folder's range lies between.
//
// A location on another computer ("//host/share/..." or "\\host\share\...") is reached
// by the server under an account kept per computer: Computers\<host> "Username" and
// "PWGuid" (the name of the password in the machine's secret store). The key is the
// host's whole name, never a cut-down prefix of it, so two servers never share an
// account. A location on this computer needs no account; its account fields are off.
//
// Saving checks every changed account by logging in to the location's share with it
// (ShareConnector: an SMB log-in); a password is never checked by changing it. An
// account is stored only for the host it was typed for; the default account of the
// Computers key is never shown, tried or written here. The typed password goes to the
// secret store under a new GUID name and is wiped from memory after the check; it is
// never read back from any store, and the edit shows only a mask, which counts as no
// change while the administrator leaves it alone.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IZLControl.h"
#include "kit/Prompter.h"

namespace gui::locations {

// One location: a folder and the sub-archives it holds.
struct ArchiveLocation {
  std::string path;      // the vault's folder as the server names it, without a trailing separator
  int first = 0;         // lowest sub-archive it holds
  int last = 0;          // highest sub-archive it holds
  int count = -1;        // how many it holds
  std::string username;  // the account for the location's computer
  std::string password;  // typed on the page; never read back from a store
  bool changed = false;  // user name or password edited and not yet stored
  bool operator==(const ArchiveLocation&) const = default;
};

// The sixteen lines of GetArchivePaths grouped by folder, in the order the folders first
// occur. A line that does not end with its sub-archive's digit (after an optional
// trailing separator) names no folder and joins the location with an empty path.
std::vector<ArchiveLocation> gvGroupArchivePaths(const std::string& archivePaths);

// The folder of line `index` of GetArchivePaths: the line cut before its last
// occurrence of the hex digit of `index` (either case); empty when there is none.
std::string gzFolderOfArchiveLine(const std::string& line, int index);

// True for a path on another computer ("//host/share..." or "\\host\share...").
bool gbIsNetworkPath(const std::string& path);
// The host of a network path (its whole name, however long); empty for a local path.
std::string gzHostOfPath(const std::string& path);
// The share of a network path; empty for a local path.
std::string gzShareOfPath(const std::string& path);

// Checks an account against a share by logging in to it. Tests put a fake in its place.
class IAccountCheck {
 public:
  // Refused: the share's server turned the account down; Unreachable: the account could
  // not be checked (the host unknown or silent, no such share, another failure).
  enum class Verdict { Accepted, Refused, Unreachable };
  virtual ~IAccountCheck() = default;
  virtual Verdict check(const std::string& host, const std::string& share, const std::string& user,
                        const std::string& password) = 0;
};
// The check through the process-wide share connector (ShareConnector.h, libsmbclient).
std::shared_ptr<IAccountCheck> gpoSmbAccountCheck();

// The account stored for a host: Computers\<host> "Username"; empty when none.
std::string gzStoredUsername(const std::string& host);
// Stores the account of a host: the password under a new GUID name in the secret store,
// then Computers\<host> "Username" and "PWGuid" in one registry transaction (both or
// neither). The previous secret of the host is removed once the new one is named; on a
// failure the new one is removed and the stored account stays as it was. False when the
// store or the registry refuses.
bool gbStoreHostAccount(const std::string& host, const std::string& user, const std::string& password);

// The page's rules. The owner (the vault properties) makes one tab per location, calls
// mvSelect when the tab changes and mbSaveCredentials when it saves while modified.
class ArchiveLocationPresenter {
 public:
  // The mask the password edit shows for a stored password.
  static constexpr const char* kPasswordMask = "xxxxxxxxxx";

  ArchiveLocationPresenter(std::string vaultName, Prompter& prompter, plat::ComPtr<IZLControl> control,
                           std::shared_ptr<IAccountCheck> check = gpoSmbAccountCheck());

  // (Re)reads the locations and selects location 0. A failure is told once with its
  // code ("Failed to load archive paths!"); the page then holds no location.
  bool mbLoad();
  int miCount() const { return static_cast<int>(locations_.size()); }
  const std::vector<ArchiveLocation>& mvLocations() const { return locations_; }
  const std::string& mzVaultName() const { return vault_; }

  // Shows one location; an index outside the list does nothing.
  void mvSelect(int index);
  int miCurrent() const { return current_; }
  // What the page shows for the current location.
  std::string mzPath() const;
  bool mbAccountEnabled() const;  // a network location
  std::string mzShownUsername() const;
  std::string mzShownPassword() const;  // the mask for a network location, else empty

  // The edits: a text other than the one shown marks the location changed and the
  // owner modified (onModified); the same text changes nothing.
  void mvEditUsername(const std::string& text);
  void mvEditPassword(const std::string& text);

  // Checks and stores every changed account, in order; at the first refusal tells
  // "Bad username and/or password entered." and gives false.
  bool mbSaveCredentials();

  // Called when an edit changes a location (the owner marks itself modified).
  std::function<void()> onModified;

 private:
  std::string vault_;
  Prompter& prompter_;
  plat::ComPtr<IZLControl> control_;
  std::shared_ptr<IAccountCheck> check_;
  std::vector<ArchiveLocation> locations_;
  int current_ = -1;
  std::string shownUser_;
  std::string shownPassword_;
};

}  // namespace gui::locations
