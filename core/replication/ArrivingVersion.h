// The bytes of a document version while a download job fetches it, for the requests
// that serve it to their clients as it arrives instead of after the whole version was
// fetched, stored and recorded (a fetch through this server then takes about as long
// as the transfer from the holder alone).
//
// Each attempt of the job writes the version from its first byte into a new version
// file of the archive (ItemFetch); the attempt hands its file here (a descriptor of its
// own, so the bytes stay readable whatever the archive does with the file) and counts
// the bytes it has written. A reader takes the bytes in order:
//  - bytes the current attempt has written, except the version's last byte: a reader
//    never completes the version before an attempt has passed the final checks of its
//    transfer (the size the vault database records, the SHA-1 digest the protocol
//    carries, the version's UID). So a client never gets the whole version unless it
//    was checked, and a failed fetch always reaches it as a failure. For a version of
//    at least kCompletedBeforeStoreFrom bytes the flush, store and record here run
//    beside the last bytes: they make this server a holder, which a reader's bytes
//    (checked against the holder's digest) do not need. A smaller version is stored
//    before its readers complete it (ItemFetch): its store takes about as long as its
//    last piece, and a client's next read then finds the fetch's worker free instead of
//    starting another thread;
//  - when an attempt fails and a later one begins (another source, a retry), the bytes
//    already handed on are compared with the new attempt's as they arrive; the reader
//    goes on only when they are equal (the new attempt's digest then proves them too),
//    and fails with E_ZLC_IO_ERROR otherwise;
//  - once the job has ended without the version, every read fails with its code.
// A reader forwards the digest the fetch checked: when the attempts' transfers carry a
// SHA-1 digest, the one of the attempt that passed its checks (it matched the bytes
// the attempt wrote) is the digest of the bytes every reader hands on, so a reader's
// transfer sends that one instead of digesting the version a second time; its client
// still checks it against the bytes it got.
// The attempt's writer drops the pages of its file behind the readers (mllReadByAll),
// so a reader close behind the writer reads from the page cache.
// Waits are bounded by the job: it ends (stored, failed), and ending wakes every reader;
// once the job's stop (the controller's) is set, a waiting read fails with
// E_ZLC_SERVER_SHUTTING_DOWN within a second, also when nothing ends the job.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/Types.h"
#include "replication/StopSignal.h"

class ArrivingVersion {
 public:
  // One attempt's file and how much of it is written.
  struct Attempt {
    Attempt(int descriptor, bool carried) : fd(descriptor), digestCarried(carried) {}
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    const int fd;
    const bool digestCarried;     // its transfer carries a SHA-1 digest that it checks
    int64_t written = 0;          // guarded by the version's lock
    std::vector<uint8_t> digest;  // the checked digest (mvChecked), guarded by the version's lock
  };

  // From this size on, readers complete a version before it is stored here (above).
  static constexpr int64_t kCompletedBeforeStoreFrom = plat::kWriteBehindStep;

  explicit ArrivingVersion(int64_t size) : size_(size) {}
  int64_t mllSize() const { return size_; }
  // The stop that ends the readers' waits (the job's).
  void mvSetStop(std::shared_ptr<StopSignal> stop) {
    std::lock_guard hold(lock_);
    stop_ = std::move(stop);
  }

  // ---- the attempts' side ----
  // An attempt begins writing the version into `fd` (duplicated here; the caller keeps
  // its own); `digestCarried`: its transfer carries a SHA-1 digest of the version that
  // it checks. Throws plat::ComError when the descriptor cannot be duplicated.
  std::shared_ptr<Attempt> mpoBegin(int fd, bool digestCarried = false);
  // The attempt has written `total` bytes.
  void mvWritten(const std::shared_ptr<Attempt>& attempt, int64_t total);
  // The attempt's transfer passed its final checks (size, digest, UID): readers may
  // complete the version from its file. `digest`: the SHA-1 digest its transfer carried
  // and that matched its bytes (empty when none travelled).
  void mvChecked(const std::shared_ptr<Attempt>& attempt, std::vector<uint8_t> digest = {});
  // The job ended without the version (a failure code); nothing after a stored version.
  void mvFailed(HRESULT code);

  // Whether an attempt has begun writing.
  bool mbBegun() {
    std::lock_guard hold(lock_);
    return current_ != nullptr;
  }
  // The bytes from the start that every reader has taken, for the writer's page drop:
  // the least position of the readers reading now; before the first reader came, 0
  // (one is on its way when the job has a waiting client); once every reader is gone,
  // the whole version.
  int64_t mllReadByAll();

  // ---- a reader's side ----
  class Reader {
   public:
    explicit Reader(std::shared_ptr<ArrivingVersion> version);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // The next up to `n` bytes once they may be handed on (see above): returns how many
    // (0 at the end); a failure is thrown as plat::ComError.
    size_t muRead(uint8_t* buffer, size_t n);
    int64_t mllHandedOn() const { return handed_.load(); }
    int64_t mllSize() const { return version_->mllSize(); }
    // Whether the digest of the bytes handed on comes from the fetch (maCheckedDigest):
    // the version has bytes and the attempt writing it now carries a digest. Asked
    // before the first read.
    bool mbDigestForwarded();
    // Once every byte was handed on: the SHA-1 digest of the version that the attempt
    // which passed its checks carried and checked. Throws plat::ComError
    // (E_ZLC_IO_ERROR) when that attempt carried none (its checksum settings changed
    // since the first attempt) or the bytes were not all handed on.
    std::vector<uint8_t> maCheckedDigest();

   private:
    std::shared_ptr<ArrivingVersion> version_;
    std::shared_ptr<Attempt> attempt_;
    std::atomic<int64_t> handed_{0};  // written by the reader's thread, read by the writer's
  };

 private:
  // Compares the first `count` bytes of the two attempts' files.
  static bool sameBytes(const Attempt& a, const Attempt& b, int64_t count);

  const int64_t size_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::shared_ptr<Attempt> current_;
  std::shared_ptr<Attempt> stored_;  // the attempt that passed the final checks
  std::vector<const Reader*> readers_;
  bool hadReader_ = false;
  std::shared_ptr<StopSignal> stop_;
  HRESULT failure_ = 0;  // S_OK until the job ends without the version
};
