/*
 * Fetches one version of a vault's users file from the other servers, trying the sources one after
 * another until one delivers. Each source gets its own client and its own ItemFetch, and all of
 * them share one item record and one overall deadline. While an attempt runs under a deadline, a
 * second thread cancels it when the time is up. Failures are kept as a code and a text that names
 * the server asked, and the last one is thrown when no source is left, the stop signal is set or
 * the time has run out.
 */
#include "replication/PeerUserFileFetcher.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "CHeader.h"
#include "ICorvaneInterface.h"
#include "base/Routine.h"
#include "base/UserInterface.h"
#include "platform/CodeNames.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"
#include "platform/Sync.h"
#include "replication/ItemFetch.h"
#include "replication/ReplicationItem.h"
#include "vaultdb/ArchivePath.h"

// The session is held by reference, so it must outlive the fetcher; the other arguments are the
// fetcher's own.
PeerUserFileFetcher::PeerUserFileFetcher(std::string vault, SpArchiveRef& session, SourceList sources,
                                         ClientMaker makeClient, std::shared_ptr<StopSignal> stop,
                                         std::vector<int32_t> waiting, uint64_t deadlineMs,
                                         std::function<void(const std::string&)> noteSource)
    : vault_(std::move(vault)),
      session_(session),
      sources_(std::move(sources)),
      makeClient_(std::move(makeClient)),
      stop_(std::move(stop)),
      waiting_(std::move(waiting)),
      deadlineMs_(deadlineMs),
      noteSource_(std::move(noteSource)) {}

namespace {

// Cuts an attempt that has not ended by its deadline (ItemFetch::mvCancel shuts its
// connection down): a server that accepts the connection but never answers holds the
// attempt no longer. The wait is on the platform clock.
class AttemptDeadline {
 public:
  // The thread uses the event and the flag as soon as it starts, so it must stay the last member:
  // members are built in the order they are declared.
  AttemptDeadline(ItemFetch& fetch, DWORD milliseconds)
      : thread_([this, &fetch, milliseconds] {
          if (plat::waitForAnyOnClock({&done_}, milliseconds) != WAIT_OBJECT_0) {
            // Set before the cancel, so that whoever sees the attempt fail because of the cancel
            // already finds the flag true.
            expired_.store(true);
            fetch.mvCancel();
          }
        }) {}
  // Wakes the thread if it still waits and joins it, so no cancel can reach the fetch once this
  // returns. The fetch must therefore outlive this object.
  ~AttemptDeadline() {
    done_.set();
    thread_.join();
  }
  AttemptDeadline(const AttemptDeadline&) = delete;
  AttemptDeadline& operator=(const AttemptDeadline&) = delete;
  bool mbExpired() const { return expired_.load(); }

 private:
  plat::Event done_{true, false};
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

// A failure that came without a text: its code's name and number
// ("E_ZLC_SOCKET_RECEIVE_TIMEOUT (0x8004041D)" when the server did not answer in time).
std::string failureText(HRESULT hr) {
  // "0x", eight hexadecimal digits and the closing null take 11 characters.
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return "the transfer failed with " + gzGetCodeName(hr) + " (" + code + ").";
}

std::string idList(const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

}  // namespace

void PeerUserFileFetcher::mvFetch(int32_t version, const std::vector<int32_t>& holders) {
  const std::vector<UserFileSource> sources = sources_(holders);
  const std::string what = "version " + std::to_string(version) + " of the users file of vault '" + vault_ + "'";
  if (sources.empty())
    plat::throwComError(E_ZLC_COULD_NOT_REPLICATE, "No link of this server leads to a server that holds " + what +
                                                       " (held by server " + idList(holders) + ").");
  ArchivePath paths;
  ReplicatedItem item;
  item.vault = vault_;
  item.kind = kItemUserSettings;
  item.fileId = kUsersFileId;
  item.version = version;
  item.localPath = paths.moGetLocalPath(vault_, kUsersFileId, kArchiveTypeUsersFile);
  item.waitingServers = waiting_;
  SessionFetchRecords records(session_);
  HRESULT last = E_ZLC_COULD_NOT_REPLICATE;
  std::string lastText;
  for (const UserFileSource& source : sources) {
    const std::string server = source.address + ":" + std::to_string(source.port);
    DWORD left = 0;
    const std::string notDelivered =
        "Server " + std::to_string(source.id) + " (" + server + ") did not deliver " + what;
    // The deadline is one point in time for all sources, so a slow source leaves less for those
    // after it.
    if (deadlineMs_ != 0) {
      const uint64_t now = plat::clock().monotonicMs();
      if (now >= deadlineMs_) {
        // The time ran out before this source was asked: it is named all the same.
        last = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        lastText = notDelivered + ": the time given for the fetch had run out before it was asked" +
                   (lastText.empty() ? "." : " (the source before it: " + lastText + ")");
        break;
      }
      // What remains of the shared time, above zero because of the test before it.
      left = static_cast<DWORD>(deadlineMs_ - now);
    }
    // Whole seconds rounded down, plus one: 2500 ms left gives 3 s. A socket step's limit thus
    // lies beyond the time left, and it is the millisecond timer below that ends the attempt on
    // time.
    std::unique_ptr<PeerFetchClient> client = makeClient_(deadlineMs_ != 0 ? static_cast<int>(left / 1000 + 1) : 0);
    // Thrown outside the try block, so this ends the whole fetch instead of moving on to the next
    // source.
    if (!client) plat::throwComError(E_OUTOFMEMORY, "Could not create the download client.");
    client->mvSetServer(vault_, source.address, source.port);
    gpoGetUserInterface()->mvLogInformation("Fetching " + what + ", held by server " + idList(holders) +
                                                ", from server " + std::to_string(source.id) + " (" + server + ").",
                                            routineName(), 0, kCatReplication, 0);
    if (noteSource_) noteSource_(notDelivered);
    // Clears the note on every way out of this pass: delivery, a failed attempt or an exception
    // that is not caught here.
    struct Forget {
      const std::function<void(const std::string&)>& note;
      ~Forget() {
        if (note) note({});
      }
    } forget{noteSource_};
    // Asked for (fetched even where a stale check says held); not a waiting client's
    // download: a failed source is followed by the next one at once.
    ItemFetch fetch(item, records, stop_, true, false);
    try {
      // Declared after the fetch it cancels, so it is destroyed, and its thread joined, before the
      // fetch goes.
      std::optional<AttemptDeadline> deadline;
      if (deadlineMs_ != 0) deadline.emplace(fetch, left);
      try {
        fetch.mvRun(*client);
      } catch (const plat::ComError&) {
        // Asked in an inner handler because the timer is already destroyed when the outer one
        // runs. A failure caused by the cancel is turned into a time-out here; any other passes on
        // unchanged.
        if (deadline && deadline->mbExpired())
          plat::throwComError(HRESULT_FROM_WIN32(ERROR_TIMEOUT),
                              notDelivered + " within the " + std::to_string(left) + " ms left for it.");
        throw;
      }
      return;
    } catch (const plat::ComError& e) {
      last = e.Error();
      // The failure names the server that was asked, as a time-out does.
      lastText = e.Description();
      // True when the text does not already begin with the server's phrase, so the phrase is not
      // put in twice.
      if (lastText.rfind(notDelivered, 0) != 0)
        lastText = notDelivered + ": " + (lastText.empty() ? failureText(last) : lastText);
      // Once a stop is requested the remaining sources are not tried, and this attempt's failure
      // is the one thrown.
      if (stop_ && stop_->isSet()) break;
    }
  }
  // A source may fail for its own reason just as the time runs out. The caller still gets the
  // time-out code, with that reason kept in the text.
  if (deadlineMs_ != 0 && plat::clock().monotonicMs() >= deadlineMs_ && last != HRESULT_FROM_WIN32(ERROR_TIMEOUT)) {
    last = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    lastText = "No server delivered " + what + " in the time given" + (lastText.empty() ? "." : ": " + lastText);
  }
  plat::throwComError(last,
                      lastText.empty() ? "The users file of vault '" + vault_ + "' could not be fetched." : lastText);
}
