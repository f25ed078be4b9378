/*
 * Plans and runs the move of a vault's sub-archives. mbOpen turns rows handed in beforehand, or
 * else the component's archive paths, into rows_, which the edit methods then change in place.
 * mvPreview and mbRun both read the current folders afresh and give them with rows_ to
 * gvPlanRelocation, so what is shown and what is run follow one rule. mbRun moves on a worker
 * thread that reports back through queued calls. The move route is shared by the whole process
 * behind a lock; the rest is kept per presenter.
 */
#include "locations/Relocation.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <mutex>
#include <thread>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "ErrorTexts.h"
#include "kit/ServiceControl.h"
#include "locations/NetworkName.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/SecretStore.h"

namespace gui::locations {

namespace {

constexpr int kArchiveCount = 16;
// 6.25 has an exact binary form, so sums of shares carry no rounding error: sixteen of them give
// exactly 100.
constexpr double kSixteenth = 6.25;

QString title() { return QStringLiteral("File vault relocation"); }

// The unsigned cast prints a failing, thus negative, HRESULT as its 32-bit pattern; zero padding
// gives eight digits, so 5 becomes 0x00000005.
QString hexCode(HRESULT hr) { return QStringLiteral("0x%1").arg(static_cast<uint32_t>(hr), 8, 16, QLatin1Char('0')); }

std::string withSlash(std::string path) {
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path;
}

// The root folder of a vault folder: the folder without "/<vault>" at its end.
std::string rootOfVaultFolder(std::string folder, const std::string& vault) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::string ending = "/" + vault;
  // The size test is strict, so a folder that is just "/V" for vault V keeps its text rather than
  // becoming empty. "/srv/a/V/" has lost its last slash by now and loses "/V" here, which leaves
  // "/srv/a".
  if (folder.size() > ending.size() && folder.compare(folder.size() - ending.size(), ending.size(), ending) == 0)
    folder.erase(folder.size() - ending.size());
  return folder;
}

bool isNetwork(const std::string& path) { return path.size() > 2 && path[0] == '/' && path[1] == '/'; }

// Guards moveRoute, which a run reads and gvSetArchiveMoveRoute replaces.
std::mutex& routeLock() {
  static std::mutex lock;
  return lock;
}

ArchiveMoveRoute& moveRoute() {
  static ArchiveMoveRoute route;
  return route;
}

}  // namespace

void gvSetArchiveMoveRoute(ArchiveMoveRoute route) {
  std::lock_guard hold(routeLock());
  moveRoute() = std::move(route);
}

std::string gzNormalizePath(const std::string& text) {
  if (text.empty()) return {};
  std::string s = text;
  for (char& c : s)
    if (c == '\\') c = '/';
  // Two leading slashes mark a network path only when a character other than a slash follows:
  // "\\srv\a\" becomes "//srv/a", while "///a" becomes "/a".
  const bool network = s.size() > 2 && s[0] == '/' && s[1] == '/' && s[2] != '/';
  std::string out = network ? "//" : "";
  for (size_t i = network ? 2 : 0; i < s.size(); ++i)
    if (!(s[i] == '/' && !out.empty() && out.back() == '/' && out.size() > (network ? 2u : 0u))) out.push_back(s[i]);
  // The size test keeps "/" whole; without it the root folder would become an empty path.
  if (out.size() > 1 && out.back() == '/' && !(network && out.size() == 2)) out.pop_back();
  return out;
}

bool gbSameFolder(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // stat follows links, so a link and its target compare equal. If stat fails for either folder,
  // the texts decide.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return gzNormalizePath(a) == gzNormalizePath(b);
}

// Two passes share out the counts in left. With all sixteen in "/srv/a/V/" and rows "/srv/a" and
// "/srv/b" of 8 each, the first pass keeps 0 to 7 in place and uses up the first row, the second
// sends 8 to F to "/srv/b/V/", and eight moves come out, the first being {8, "/srv/b/V/8"}. If the
// counts add up to less than 16, the sub-archives left over get no target and no move.
std::vector<RelocationMove> gvPlanRelocation(const std::string& vault, const std::array<std::string, 16>& current,
                                             const std::vector<RelocationRow>& rows,
                                             const std::function<bool(const std::string&, const std::string&)>& same) {
  std::vector<int> left;
  for (const RelocationRow& r : rows) left.push_back(r.count);
  // Ends in a slash like the entries of current, so the hex digit can be appended directly.
  auto vaultFolderOf = [&](size_t row) { return withSlash(withSlash(rows[row].path) + vault); };
  std::array<std::string, kArchiveCount> target;
  // The stay rule: a row that names a sub-archive's current folder keeps it there.
  for (int j = 0; j < kArchiveCount; ++j) {
    if (current[static_cast<size_t>(j)].empty()) continue;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (left[r] <= 0 || !same(vaultFolderOf(r), current[static_cast<size_t>(j)])) continue;
      --left[r];
      target[static_cast<size_t>(j)] = vaultFolderOf(r);
      break;
    }
  }
  // The others go to the rows with a share left, in row order.
  for (int j = 0; j < kArchiveCount; ++j) {
    // This pass has to wait for the whole first one: sharing out earlier could use up the share
    // that a later sub-archive needs to stay where it is.
    if (!target[static_cast<size_t>(j)].empty()) continue;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (left[r] <= 0) continue;
      --left[r];
      target[static_cast<size_t>(j)] = vaultFolderOf(r);
      break;
    }
  }
  std::vector<RelocationMove> moves;
  for (int k = 0; k < kArchiveCount; ++k) {
    const std::string& t = target[static_cast<size_t>(k)];
    if (t.empty() || same(t, current[static_cast<size_t>(k)])) continue;
    moves.push_back({k, t + "0123456789ABCDEF"[k]});
  }
  return moves;
}

RelocationPresenter::RelocationPresenter(std::string vaultName, Prompter& prompter, plat::ComPtr<IZLControl> control)
    : vault_(std::move(vaultName)), prompter_(prompter), control_(std::move(control)) {}

// A negative count is taken as 0. The rows wait in pending_ until mbOpen normalises and merges
// them.
void RelocationPresenter::mvAddLocations(const std::vector<ArchiveLocation>& locations) {
  for (const ArchiveLocation& l : locations) pending_.push_back({l.path, l.first, l.last, l.count < 0 ? 0 : l.count});
}

// After a failed read there are no rows. Success uses up pending_, so the next call without new
// locations reads the component again.
bool RelocationPresenter::mbOpen() {
  rows_.clear();
  if (pending_.empty()) {
    std::array<std::string, kArchiveCount> folders;
    if (!readCurrent(folders, &pending_)) return false;
  }
  for (RelocationRow row : pending_) {
    row.path = rootOfVaultFolder(gzNormalizePath(row.path), vault_);
    addRow(row);
  }
  pending_.clear();
  return true;
}

// Folders that alternate, say 0 to 3 in a, 4 to 7 in b and 8 to F in a, arrive as three runs and
// become a row of 12 and a row of 4. A merged row has no single range any more, hence the -1.
// Returns the index of the new or merged row.
int RelocationPresenter::addRow(RelocationRow row) {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].path != row.path) continue;
    rows_[i].count = std::min(16, rows_[i].count + row.count);
    rows_[i].first = rows_[i].last = -1;
    return static_cast<int>(i);
  }
  rows_.push_back(std::move(row));
  return static_cast<int>(rows_.size()) - 1;
}

int RelocationPresenter::miAddRow() { return addRow({"", 0, 0, 0}); }

// An index outside the rows is ignored here and in the two setters below, so a caller may pass -1
// for no selection.
void RelocationPresenter::mvRemoveRow(int index) {
  if (index >= 0 && index < static_cast<int>(rows_.size())) rows_.erase(rows_.begin() + index);
}

// Does not merge: two rows may come to name the same root, and both keep their shares.
void RelocationPresenter::mvSetPath(int index, const std::string& text) {
  if (index >= 0 && index < static_cast<int>(rows_.size()))
    rows_[static_cast<size_t>(index)].path = gzNormalizePath(text);
}

void RelocationPresenter::mvSetCount(int index, int sixteenths) {
  if (index >= 0 && index < static_cast<int>(rows_.size()))
    rows_[static_cast<size_t>(index)].count = std::clamp(sixteenths, 0, 16);
}

double RelocationPresenter::mdTotal() const {
  double total = 0;
  for (const RelocationRow& r : rows_) total += r.count * kSixteenth;
  return total;
}

// The nearest other total is a whole sixteenth away, so the tolerance cannot let a wrong sum
// through.
bool RelocationPresenter::mbTotalIsComplete() const { return std::fabs(mdTotal() - 100.0) < 0.0001; }

QString RelocationPresenter::mzTotalText() const { return QStringLiteral("Total Size: %1%").arg(mdTotal(), 0, 'f', 1); }

QString RelocationPresenter::mzShareText(int sixteenths) {
  return QStringLiteral("%1%").arg(sixteenths * kSixteenth, 0, 'f', 1);
}

QString RelocationPresenter::mzCellText(int row, int column) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
  const RelocationRow& r = rows_[static_cast<size_t>(row)];
  return column == 0 ? QString::fromStdString(r.path) : mzShareText(r.count);
}

void RelocationPresenter::progress(const QString& text) {
  if (onProgress) onProgress(text);
}

// Expects one line per sub-archive, in order; lines that the text lacks are handled as empty ones.
// With runs given, neighbours in the same folder are gathered into rows: 0 to 7 in one and 8 to F
// in another give {0, 7, 8} and {8, 15, 8} as first, last and count. Runs are appended, so the
// vector should come in empty. On failure neither output is touched.
bool RelocationPresenter::readCurrent(std::array<std::string, 16>& folders, std::vector<RelocationRow>* runs,
                                      bool tell) {
  std::string text;
  const HRESULT hr = control_ ? control_->GetArchivePaths(vault_, text) : E_POINTER;
  if (FAILED(hr)) {
    if (tell) prompter_.inform(QStringLiteral("Error retrieving archive paths!\n\n") + hexCode(hr));
    return false;
  }
  size_t start = 0;
  for (int n = 0; n < kArchiveCount; ++n) {
    std::string line;
    if (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      line = text.substr(start, end - start);
      start = end + 1;
    }
    folders[static_cast<size_t>(n)] = gzFolderOfArchiveLine(line, n);
    if (!runs) continue;
    if (n > 0 && !runs->empty() && folders[static_cast<size_t>(n)] == folders[static_cast<size_t>(n - 1)]) {
      runs->back().last = n;
      ++runs->back().count;
    } else {
      runs->push_back({folders[static_cast<size_t>(n)], n, n, 1});
    }
  }
  return true;
}

// Tries without an account first. Only a denied network path leads to the login question, which is
// repeated until the component answers something else or the administrator cancels. Without a
// login asker a denied share counts as cancelled.
HRESULT RelocationPresenter::checkWithComponent(const std::string& path) {
  std::string valid;
  HRESULT hr = control_ ? control_->GetValidPath(path, valid, "", "") : E_POINTER;
  while (hr == E_ACCESSDENIED && isNetwork(path)) {
    std::string user, password;
    if (!askLogin_ || !askLogin_(path, user, password)) return E_KESH_CANCELLED_BY_USER;
    hr = control_->GetValidPath(path, valid, user, password);
    // Wiped right after its one use, before the message box below can wait for an answer.
    plat::wipeSecret(password);
    if (hr == E_ACCESSDENIED)
      prompter_.ask(
          {Tone::Error, title(), QStringLiteral("Bad username and/or password entered."), {Answer::Ok}, Answer::Ok});
  }
  return hr;
}

// The result of the check is not used, so the folder is returned even when the component refuses
// it; mbRun checks the row again through validRow.
std::string RelocationPresenter::mzPickedFolder(const std::string& picked) {
  std::string converted = picked;
  if (names_) names_->mbToNetworkName(picked, converted, prompter_);
  checkWithComponent(converted);
  return gzNormalizePath(converted);
}

// The index must be valid. A local path has to be an existing directory, while a network path
// skips stat and is judged by the component alone. The converted name serves only the check, and
// the row keeps its text. A cancelled login fails the row without a further message.
bool RelocationPresenter::validRow(int index) {
  const RelocationRow& row = rows_[static_cast<size_t>(index)];
  const std::string path = gzNormalizePath(row.path);
  struct stat st {};
  const bool folder = !path.empty() && (isNetwork(path) || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
  if (!folder) {
    prompter_.ask(
        {Tone::Warning,
         title(),
         QStringLiteral("The path \"%1\" isn't a valid directory path.").arg(QString::fromStdString(row.path)),
         {Answer::Ok},
         Answer::Ok});
    return false;
  }
  std::string converted = path;
  if (names_) names_->mbToNetworkName(path, converted, prompter_);
  const HRESULT hr = checkWithComponent(converted);
  if (FAILED(hr) && hr != E_KESH_CANCELLED_BY_USER)
    prompter_.ask({Tone::Warning,
                   title(),
                   QStringLiteral("The service cannot use the path \"%1\".\n\n%2")
                       .arg(QString::fromStdString(row.path), QString::fromStdString(gzVaultErrorText(hr))),
                   {Answer::Ok},
                   Answer::Ok});
  return SUCCEEDED(hr);
}

// An empty result can mean a failed read as well as nothing to move; current is filled only when
// the read succeeded.
std::vector<RelocationMove> RelocationPresenter::mvPreview(std::array<std::string, 16>* current) {
  std::array<std::string, kArchiveCount> folders;
  if (!readCurrent(folders, nullptr, false)) return {};
  for (std::string& c : folders) c = withSlash(c);
  if (current) *current = folders;
  return gvPlanRelocation(vault_, folders, rows_);
}

bool RelocationPresenter::mbRun() {
  plan_.clear();
  for (int i = 0; i < static_cast<int>(rows_.size()); ++i)
    if (!validRow(i)) return false;
  if (!mbTotalIsComplete()) {
    prompter_.ask(
        {Tone::Warning,
         title(),
         QStringLiteral("Before starting the vault relocation\nthe total size of all file archives must sum up "
                        "to 100%.\nIt currently sums up to %1%.")
             .arg(mdTotal(), 0, 'f', 1),
         {Answer::Ok},
         Answer::Ok});
    return false;
  }
  progress(QStringLiteral("Reading archive locations..."));
  std::array<std::string, kArchiveCount> current;
  // A null control_ ends the run here, so the later uses of control_ need no test of their own.
  if (!readCurrent(current, nullptr)) return false;
  for (std::string& c : current) c = withSlash(c);
  plan_ = gvPlanRelocation(vault_, current, rows_);
  // Returns before the service is touched, so a run with nothing to move needs no stop.
  if (plan_.empty()) return true;

  // Versions written while a folder is copied would stay behind in the old folder and be
  // deleted with it: nothing moves while the service runs.
  const bool running = service_ ? service_->state() == SERVICE_RUNNING : control_->IsServerStarted() == S_OK;
  // Remembers who stopped the service, so that one which was not running before is not started at
  // the end.
  bool stopped = false;
  if (running) {
    if (!service_) {
      prompter_.ask({Tone::Warning,
                     title(),
                     QStringLiteral("The service is running. Stop it before the vault's archives are moved."),
                     {Answer::Ok},
                     Answer::Ok});
      return false;
    }
    if (prompter_.ask({Tone::Question,
                       title(),
                       QStringLiteral("The service must be stopped while archives are moved, or versions written "
                                      "meanwhile would be lost.\n\nStop the service now and start it again when the "
                                      "relocation is done?"),
                       {Answer::Yes, Answer::No},
                       Answer::No}) != Answer::Yes)
      return false;
    if (!service_->stop(true, title())) return false;
    stopped = true;
  }
  // The moves, on a thread of their own; this thread handles its events meanwhile.
  ArchiveMoveRoute route;
  {
    std::lock_guard hold(routeLock());
    // The copy frees the lock during the moves and keeps the whole run on one route even if
    // another is set meanwhile.
    route = moveRoute();
  }
  // Drops a cancel left from an earlier run. This must happen before the worker starts, or it
  // could wipe out a new one.
  cancel_ = false;
  const int total = static_cast<int>(plan_.size());
  int moved = 0;
  HRESULT failure = S_OK;
  {
    QObject context;  // what the worker's reports run in, on this thread
    QEventLoop loop;
    // Without an application object no event loop runs: join alone waits, and the queued reports
    // are not delivered.
    const bool events = QCoreApplication::instance() != nullptr;
    std::thread worker([&] {
      for (const RelocationMove& m : plan_) {
        if (cancel_) break;
        // A copy, because the report runs later on the other thread, when moved may have changed.
        // That thread reads moved and failure itself only after join.
        const int done = moved;
        QMetaObject::invokeMethod(
            &context,
            [this, m, done, total] {
              progress(QStringLiteral("Moving archive %1...").arg(QString::number(m.archive, 16).toUpper()));
              if (onMoving) onMoving(done, total);
            },
            Qt::QueuedConnection);
        const HRESULT hr =
            route ? route(vault_, m.archive, current[static_cast<size_t>(m.archive)] + "0123456789ABCDEF"[m.archive],
                          m.target,
                          [&context, this](const QString& step) {
                            QMetaObject::invokeMethod(
                                &context, [this, step] { progress(step); }, Qt::QueuedConnection);
                          })
                  : control_->MoveArchive(vault_, m.archive, m.target);
        if (FAILED(hr)) {
          failure = hr;
          break;
        }
        ++moved;
      }
      // Posted behind the reports to the same context, so the loop handles those first. Being
      // queued, it also works when the worker finishes before exec begins, where a direct quit
      // would be lost and exec would not return.
      if (events)
        QMetaObject::invokeMethod(
            &context, [&loop] { loop.quit(); }, Qt::QueuedConnection);
    });
    if (events) loop.exec();
    worker.join();
  }
  // A cancel during the last move leaves moved equal to total, so the run still counts as
  // complete.
  const bool complete = moved == total;
  if (FAILED(failure)) {
    // moved counts successes and so is the index of the failed entry: after two good moves,
    // plan_[2] is the third.
    const RelocationMove& m = plan_[static_cast<size_t>(moved)];
    prompter_.ask(
        {Tone::Error,
         title(),
         QStringLiteral("Archive %1 could not be moved to \"%2\"; it stays where it was.\n\n%3")
             .arg(QString::number(m.archive, 16).toUpper(), QString::fromStdString(m.target), hexCode(failure)),
         {Answer::Ok},
         Answer::Ok});
  } else if (!complete) {
    prompter_.ask({Tone::Information,
                   title(),
                   QStringLiteral("The relocation was cancelled: %1 of %2 archives were moved, the others stay where "
                                  "they were. Every archive is whole in one folder; OK again moves the rest.")
                       .arg(moved)
                       .arg(total),
                   {Answer::Ok},
                   Answer::Ok});
  }
  // Complete, failed and cancelled runs all pass here; the early returns lie before a successful
  // stop.
  if (stopped) service_->start(true, title());
  progress({});
  return complete;
}

}  // namespace gui::locations
