/*
 * Lets readers stream a version out of its file while a fetch attempt is still writing it. The
 * writing side calls mpoBegin, then mvWritten as bytes land, and ends with mvChecked or mvFailed;
 * each of these changes the shared state under lock_ and then wakes the readers through changed_.
 * muRead waits on that state, picks the attempt to follow and reads its file with the lock
 * released. In the other direction, each reader publishes its position in an atomic counter, from
 * which mllReadByAll tells the writer how far all of them have got.
 */
#include "replication/ArrivingVersion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

// Reads exactly `count` bytes at `offset` unless the file ends first; the bytes read.
size_t readAt(int fd, uint8_t* buffer, size_t count, int64_t offset) {
  // pread may return fewer bytes than asked, so the loop goes on until the count is reached or the
  // file ends. Callers compare the result with what they wanted to notice a file that is too
  // short.
  size_t done = 0;
  while (done < count) {
    // A duplicated descriptor shares its file offset with the original; pread takes its own offset
    // and leaves the shared one alone, so reading here does not move the writer's position.
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) plat::throwComError(E_ZLC_IO_ERROR, "Could not read the arriving version's file.");
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

// Readers share ownership of the attempt, so the descriptor closes only when the last of them and
// the version have let go.
ArrivingVersion::Attempt::~Attempt() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<ArrivingVersion::Attempt> ArrivingVersion::mpoBegin(int fd, bool digestCarried) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) plat::throwComError(E_ZLC_IO_ERROR, "Could not keep the arriving version's file open.");
  auto attempt = std::make_shared<Attempt>(own, digestCarried);
  {
    std::lock_guard hold(lock_);
    current_ = attempt;
  }
  changed_.notify_all();
  return attempt;
}

void ArrivingVersion::mvWritten(const std::shared_ptr<Attempt>& attempt, int64_t total) {
  {
    std::lock_guard hold(lock_);
    attempt->written = total;
  }
  changed_.notify_all();
}

void ArrivingVersion::mvChecked(const std::shared_ptr<Attempt>& attempt, std::vector<uint8_t> digest) {
  {
    std::lock_guard hold(lock_);
    // The first attempt to pass its checks stays: neither stored_ nor its digest is replaced
    // afterwards, so readers can't be moved to another file once they may complete.
    if (!stored_) {
      attempt->digest = std::move(digest);
      stored_ = attempt;
    }
  }
  changed_.notify_all();
}

void ArrivingVersion::mvFailed(HRESULT code) {
  {
    std::lock_guard hold(lock_);
    // The first failure is kept, and none is recorded after a stored version. A code that is not
    // negative becomes E_ZLC_IO_ERROR because muRead recognises a failure only by failure_ < 0.
    if (!stored_ && failure_ >= 0) failure_ = code < 0 ? code : E_ZLC_IO_ERROR;
  }
  changed_.notify_all();
}

int64_t ArrivingVersion::mllReadByAll() {
  std::lock_guard hold(lock_);
  if (readers_.empty()) return hadReader_ ? size_ : 0;
  int64_t least = size_;
  // The positions are atomics because muRead advances them without holding lock_.
  for (const Reader* r : readers_) least = std::min(least, r->mllHandedOn());
  return least;
}

// The version keeps a bare pointer to the reader, so the destructor has to take it off the list
// again.
ArrivingVersion::Reader::Reader(std::shared_ptr<ArrivingVersion> version) : version_(std::move(version)) {
  std::lock_guard hold(version_->lock_);
  version_->readers_.push_back(this);
  version_->hadReader_ = true;
}

ArrivingVersion::Reader::~Reader() {
  std::lock_guard hold(version_->lock_);
  std::vector<const Reader*>& readers = version_->readers_;
  readers.erase(std::remove(readers.begin(), readers.end(), this), readers.end());
}

bool ArrivingVersion::Reader::mbDigestForwarded() {
  std::lock_guard hold(version_->lock_);
  const std::shared_ptr<Attempt>& latest = version_->stored_ ? version_->stored_ : version_->current_;
  return version_->size_ > 0 && latest && latest->digestCarried;
}

std::vector<uint8_t> ArrivingVersion::Reader::maCheckedDigest() {
  std::lock_guard hold(version_->lock_);
  const std::shared_ptr<Attempt>& stored = version_->stored_;
  if (!stored || handed_.load() != version_->size_ || stored->digest.empty())
    plat::throwComError(E_ZLC_IO_ERROR, "The fetch of the version checked no digest to send with it to the client.");
  return stored->digest;
}

// Compares in pieces of at most 1 MiB: 2.5 MiB takes two full pieces and one half. A file that
// ends before `count` counts as different.
bool ArrivingVersion::sameBytes(const Attempt& a, const Attempt& b, int64_t count) {
  std::vector<uint8_t> x(1 << 20), y(1 << 20);
  for (int64_t at = 0; at < count;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - at, static_cast<int64_t>(x.size())));
    if (readAt(a.fd, x.data(), want, at) != want || readAt(b.fd, y.data(), want, at) != want) return false;
    if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want), y.begin())) return false;
    at += static_cast<int64_t>(want);
  }
  return true;
}

// Only this method moves handed_, so the value loaded here stays right through the unlocked
// stretches below. A call returns as soon as some bytes are available and may give fewer than n.
size_t ArrivingVersion::Reader::muRead(uint8_t* buffer, size_t n) {
  ArrivingVersion& v = *version_;
  int64_t handed = handed_.load();
  if (handed >= v.size_ || n == 0) return 0;
  std::unique_lock hold(v.lock_);
  for (;;) {
    // A stored version outranks a failure, so readers can still finish from its file.
    if (v.failure_ < 0 && !v.stored_)
      plat::throwComError(v.failure_, "The version could not be fetched; its transfer to the client is ended.");
    const std::shared_ptr<Attempt> latest = v.stored_ ? v.stored_ : v.current_;
    if (latest && latest != attempt_) {
      // With nothing handed on yet there is nothing to compare, and the reader may simply change
      // files.
      if (!attempt_ || handed == 0) {
        attempt_ = latest;
      } else if (latest->written >= handed) {
        // A later attempt: the bytes handed on must be its bytes too.
        const std::shared_ptr<Attempt> before = attempt_;
        hold.unlock();
        const bool same = sameBytes(*before, *latest, handed);
        hold.lock();
        if (!same)
          plat::throwComError(E_ZLC_IO_ERROR,
                              "Another attempt of the fetch brought bytes other than those already sent to the "
                              "client; its transfer is ended.");
        attempt_ = latest;
      }
    }
    // While a newer attempt has written less than was already handed on, attempt_ still differs
    // from latest, and the reader waits instead of taking more bytes from the abandoned file.
    if (attempt_ && attempt_ == latest) {
      // With size 100 and all 100 bytes written but unchecked, the limit is 99; a reader at 99
      // waits until mvChecked raises it to 100.
      const int64_t limit = v.stored_ == attempt_ ? v.size_ : std::min(attempt_->written, v.size_ - 1);
      if (limit > handed) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(limit - handed, static_cast<int64_t>(n)));
        const std::shared_ptr<Attempt> from = attempt_;
        // The disk read runs without the lock, so the writer can go on counting bytes and other
        // readers are not held up.
        hold.unlock();
        const size_t got = readAt(from->fd, buffer, want, handed);
        if (got != want) plat::throwComError(E_ZLC_IO_ERROR, "The arriving version's file is shorter than written.");
        handed_.store(handed + static_cast<int64_t>(got));
        return got;
      }
    }
    if (v.stop_ && v.stop_->isSet())
      plat::throwComError(E_ZLC_SERVER_SHUTTING_DOWN, "The server stops; the version's transfer is ended.");
    // Setting the stop does not notify changed_, so the wait wakes each second to look at it.
    v.changed_.wait_for(hold, std::chrono::seconds(1));
  }
}
