// Moving a vault's sixteen sub-archives (0 to F) to other folders, without a window.
//
// Each row names a root folder (the vault's folder "<root>/<vault>" lies in it) and owns
// a share of the sixteen sub-archives in sixteenths (0 to 16, 6.25 % each); the shares
// must add up to 100 % before a run. The plan keeps a sub-archive where it is when a row
// names its current folder (the stay rule: the first row, in row order, with a share
// left whose vault folder is the sub-archive's current folder takes it), then hands the
// others to the rows in order. Folders are compared by identity (device and inode) when
// both exist, so a row that names the current folder through a link or another spelling
// keeps its sub-archives where they are; texts are compared only for folders that do
// not exist yet.
//
// The run moves each sub-archive whose folder changes with MoveArchive of the
// vault-control component, which copies, checks, switches the vault's archive table and
// only then deletes the old folder (never after a failed copy). The service must not
// write versions while that happens: a running service is stopped first, after the
// administrator agreed, and started again afterwards; without that consent nothing
// moves. The first failing move ends the run (moved sub-archives stay moved; a later run
// counts them as staying).
//
// The moves take as long as copying the archives (hours for a large vault), so they run
// on a thread of their own while the caller's thread goes on handling its events (the
// window stays responsive and shows the progress, onMoving). A cancel (mvCancel, from
// the caller's thread) stops the run between two archives: the archive being moved is
// finished first, so every archive is whole in exactly one folder, and the service is
// started again as after a complete run.
#pragma once

#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "IZLControl.h"
#include "kit/Prompter.h"
#include "locations/ArchiveLocation.h"

namespace gui {
class ServiceControl;
}

namespace gui::locations {

class NetworkName;

struct RelocationRow {
  std::string path;  // the root folder, without the vault's own folder
  int first = 0;     // the range it came from; -1 after rows were merged
  int last = 0;
  int count = 0;  // its share in sixteenths, 0 to 16
  bool operator==(const RelocationRow&) const = default;
};

// One sub-archive that changes folder: MoveArchive(vault, archive, target).
struct RelocationMove {
  int archive = 0;
  std::string target;  // "<row path>/<vault>/<hex digit>"
  bool operator==(const RelocationMove&) const = default;
};

// A path as typed, tidied: backslashes become slashes, runs of separators one, a
// trailing one goes; a leading "//" (a network path) stays. "" stays "".
std::string gzNormalizePath(const std::string& text);

// Whether two folders are the same: by device and inode when both exist, else by their
// normalised texts.
bool gbSameFolder(const std::string& a, const std::string& b);

// The plan: for each sub-archive its current folder (the folder of its archive-table
// line, the digit cut off, e.g. "/srv/a/V/") and the rows; the moves in sub-archive
// order. `same` compares two folders (gbSameFolder unless a test gives another).
std::vector<RelocationMove> gvPlanRelocation(
    const std::string& vault, const std::array<std::string, 16>& current, const std::vector<RelocationRow>& rows,
    const std::function<bool(const std::string&, const std::string&)>& same = gbSameFolder);

// The road of the moves where this process may not make them itself: on an installed
// server the archive folders and the registry belong to the service account, so the
// configuration program's privileged road (app/PrivilegedHelper.h, installRoutes) moves
// each archive as that account, all or nothing like MoveArchive. While a route is set,
// every run moves through it, the same rule as the registry's and the secret store's
// writes. It is called on the run's worker thread and may block (an administrator's
// password question included); `step` reports the road's progress lines as text.
// `source` is the archive's folder as the archive table names it today.
using ArchiveMoveRoute =
    std::function<HRESULT(const std::string& vault, int archive, const std::string& source, const std::string& target,
                          const std::function<void(const QString& step)>& step)>;
void gvSetArchiveMoveRoute(ArchiveMoveRoute route);  // empty: moves in this process

// Asks for an account that reaches a share the component cannot reach: fills user and
// password, false when the administrator cancels.
using ShareLoginAsker = std::function<bool(const std::string& path, std::string& user, std::string& password)>;

class RelocationPresenter {
 public:
  RelocationPresenter(std::string vaultName, Prompter& prompter, plat::ComPtr<IZLControl> control);

  // Where the pieces come from; all optional. Without a service control the run
  // refuses when IsServerStarted says the server runs.
  void mvSetServiceControl(ServiceControl* service) { service_ = service; }
  void mvSetNetworkName(NetworkName* names) { names_ = names; }
  void mvSetShareLoginAsker(ShareLoginAsker asker) { askLogin_ = std::move(asker); }

  // The locations of the archive location page as pending rows.
  void mvAddLocations(const std::vector<ArchiveLocation>& locations);
  // Opening: the pending rows, else the current locations read from the component.
  bool mbOpen();

  const std::string& mzVaultName() const { return vault_; }

  // The rows and their editing.
  const std::vector<RelocationRow>& mvRows() const { return rows_; }
  int miAddRow();  // an empty row with a share of 0 (merged with an empty one)
  void mvRemoveRow(int index);
  void mvSetPath(int index, const std::string& text);  // normalised
  void mvSetCount(int index, int sixteenths);          // 0..16
  double mdTotal() const;                              // percent
  bool mbTotalIsComplete() const;
  QString mzTotalText() const;                    // "Total Size: 100.0%"
  static QString mzShareText(int sixteenths);     // "50.0%"
  QString mzCellText(int row, int column) const;  // column 0 path, 1 share

  // The folder picker's result: made a network name where it is one and checked with
  // GetValidPath (asking for an account while the component answers access denied).
  // Returns the text for the path edit.
  std::string mzPickedFolder(const std::string& picked);

  // What a run would move now (reads the current folders; nothing is changed). Each
  // entry of `current` gets the sub-archive's folder today.
  std::vector<RelocationMove> mvPreview(std::array<std::string, 16>* current = nullptr);

  // OK: checks the rows and the total, reads the current folders, asks for the
  // service's stop, moves. True after a complete run.
  bool mbRun();
  // The plan the last run made (for the dialog's table and the tests).
  const std::vector<RelocationMove>& mvLastPlan() const { return plan_; }

  // The progress shown while the run works ("Moving archive 3...").
  std::function<void(const QString&)> onProgress;
  // Before each move, on the caller's thread: the moves done and the moves planned.
  std::function<void(int done, int total)> onMoving;
  // Stops the run after the archive being moved (see above); the run answers false.
  void mvCancel() { cancel_ = true; }

 private:
  int addRow(RelocationRow row);
  bool readCurrent(std::array<std::string, 16>& folders, std::vector<RelocationRow>* runs, bool tell = true);
  bool validRow(int index);
  HRESULT checkWithComponent(const std::string& path);
  void progress(const QString& text);

  std::string vault_;
  Prompter& prompter_;
  plat::ComPtr<IZLControl> control_;
  ServiceControl* service_ = nullptr;
  NetworkName* names_ = nullptr;
  ShareLoginAsker askLogin_;
  std::vector<RelocationRow> pending_;
  std::vector<RelocationRow> rows_;
  std::vector<RelocationMove> plan_;
  std::atomic<bool> cancel_{false};
};

}  // namespace gui::locations
