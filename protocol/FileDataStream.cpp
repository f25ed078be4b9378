#include "FileDataStream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "CryptSocket.h"
#include "PiecePipeline.h"
#include "platform/Bytes.h"
#include "platform/ResultCodes.h"

namespace {

constexpr HRESULT kBadData = NTE_BAD_DATA;
constexpr const char* kChecksumFailed = "Checksum verification failed";
constexpr const char* kHashFailed = "Failed to update hash";

[[noreturn]] void fail(const char* text) { throw CWinSocketException(kBadData, text, {}, 0); }

std::mutex gHookLock;
std::shared_ptr<const FileDataStream::PieceHook> gHook;

void pieceHook(bool sending, int64_t piece) {
  std::shared_ptr<const FileDataStream::PieceHook> hook;
  {
    std::lock_guard<std::mutex> hold(gHookLock);
    hook = gHook;
  }
  if (hook) (*hook)(sending, piece);
}

int cipherWorkers() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, 1, FileDataStream::kCipherWorkers);
}

// Each worker's cipher context, made once and reused for its pieces.
const PiecePipeline::WorkerContext kCipherContext{
    [] { return static_cast<void*>(EVP_CIPHER_CTX_new()); },
    [](void* ctx) { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx)); }};

// SHA-1 fetched from the default provider once and kept for the life of the process: a
// digest named by EVP_sha1() is fetched again at every set-up of a digest state.
const EVP_MD* sha1Digest() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return fetched;
}

}  // namespace

bool FileDataStream::gbHashing(bool oldScheme) { return !oldScheme && CryptSettings::gbUseChecksum(); }

void FileDataStream::gvSetPieceHook(PieceHook hook) {
  std::lock_guard<std::mutex> hold(gHookLock);
  gHook = hook ? std::make_shared<const PieceHook>(std::move(hook)) : nullptr;
}

// The second stage of a transfer: one job at a time, on a thread of the stream's own.
// Fill reads the next piece from the source and hashes it; Drain hashes a piece and
// hands it to the sink. The job's parameters are fields, so no job allocates.
struct FileDataStream::Helper {
  enum class Kind { Fill, Drain };
  std::mutex lock;
  std::condition_variable wake;
  bool busy = false;
  bool stop = false;
  Kind kind = Kind::Fill;
  uint8_t* data = nullptr;
  size_t n = 0;    // Fill: bytes wanted; Drain: bytes of the piece
  size_t got = 0;  // Fill: bytes the source gave
  const Source* source = nullptr;
  const Sink* sink = nullptr;
  std::exception_ptr error;
  std::thread thread;

  explicit Helper(FileDataStream& stream) {
    thread = std::thread([this, &stream] {
      // Named apart from the conversation thread that started it, for whoever counts the
      // server's threads.
      pthread_setname_np(pthread_self(), kFileDataThreadName);
      std::unique_lock<std::mutex> hold(lock);
      for (;;) {
        wake.wait(hold, [this] { return busy || stop; });
        if (!busy) return;
        hold.unlock();
        std::exception_ptr failure;
        size_t filled = 0;
        try {
          if (kind == Kind::Fill) {
            filled = std::min((*source)(data, n), n);
            stream.mvHash(data, filled);
          } else {
            stream.mvHash(data, n);
            (*sink)(data, n);
          }
        } catch (...) {
          failure = std::current_exception();
        }
        hold.lock();
        got = filled;
        error = failure;
        busy = false;
        wake.notify_all();
      }
    });
  }
  ~Helper() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }
  void start(Kind what, uint8_t* piece, size_t length) {
    std::lock_guard<std::mutex> hold(lock);
    kind = what;
    data = piece;
    n = length;
    got = 0;
    busy = true;
    wake.notify_all();
  }
  // Waits for the job; its failure is thrown when `report` (else dropped, as while
  // another failure unwinds).
  size_t finish(bool report = true) {
    std::unique_lock<std::mutex> hold(lock);
    wake.wait(hold, [this] { return !busy; });
    if (error) {
      std::exception_ptr failure = std::exchange(error, nullptr);
      if (report) std::rethrow_exception(failure);
    }
    return got;
  }
};

FileDataStream::FileDataStream(uint32_t chunkSize, bool hashing)
    : chunk_(std::max<uint32_t>(chunkSize, 1)), hashing_(hashing) {}

FileDataStream::~FileDataStream() {
  helper_.reset();  // waits for a job still running
  if (md_) EVP_MD_CTX_free(md_);
  if (!buffer_.empty()) OPENSSL_cleanse(buffer_.data(), buffer_.size());
}

void FileDataStream::mvHash(const uint8_t* data, size_t n) {
  if (!hashing_ || forwarded_) return;
  if (!md_) {
    // The digest state is made at the first piece.
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, sha1Digest(), nullptr) != 1) fail(kHashFailed);
  }
  if (EVP_DigestUpdate(md_, data, n) != 1) fail(kHashFailed);
}

FileDataStream::Bytes FileDataStream::maFinishDigest() {
  if (helper_) helper_->finish(false);
  if (forwarded_) return forwarded_();
  if (!md_) {
    md_ = EVP_MD_CTX_new();
    if (!md_ || EVP_DigestInit_ex(md_, sha1Digest(), nullptr) != 1) return {};
  }
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md_, out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

int64_t FileDataStream::mlSend(CWinSocket& pieces, int64_t size, const Source& source) {
  size_ = size;
  int64_t sent = 0;
  int64_t piece = 0;
  try {
    if (CryptSocket* crypt = mpParallelSocket(pieces, size)) return mlSendParallel(*crypt, size, source);
    if (size > static_cast<int64_t>(chunk_)) return mlSendPipelined(pieces, size, source);
    if (size > 0 && buffer_.empty()) buffer_.resize(static_cast<size_t>(std::min<int64_t>(chunk_, size)));
    while (sent < size) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), size - sent));
      const size_t got = std::min(source(buffer_.data(), want), want);
      if (got == 0) break;
      mvHash(buffer_.data(), got);
      pieceHook(true, piece++);
      if (joinDigest_ && hashing_ && sent + static_cast<int64_t>(got) == size) {
        // A hold already set (the caller's key exchange before the piece) is taken over.
        if (!pieces.mbHoldsWrites()) pieces.mvHoldWrites();
        lastPieceHeldOn_ = &pieces;
      }
      pieces.miWrite(buffer_.data(), static_cast<int>(got), kTimeout);
      sent += static_cast<int64_t>(got);
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("FileDataStream::mlSend");
    throw;
  }
  return sent;
}

int64_t FileDataStream::mlSendPipelined(CWinSocket& pieces, int64_t size, const Source& source) {
  if (buffer_.empty()) buffer_.resize(chunk_);
  if (second_.empty()) second_.resize(chunk_);
  if (hashing_ && !md_) mvHash(buffer_.data(), 0);  // the digest state is made on this thread
  if (!helper_) helper_ = std::make_unique<Helper>(*this);
  helper_->source = &source;
  uint8_t* current = buffer_.data();
  uint8_t* next = second_.data();
  auto want = [&](int64_t done) { return static_cast<size_t>(std::min<int64_t>(chunk_, size - done)); };
  int64_t sent = 0;
  int64_t piece = 0;
  helper_->start(Helper::Kind::Fill, current, want(0));
  for (;;) {
    const size_t got = helper_->finish();
    if (got == 0) break;
    const int64_t after = sent + static_cast<int64_t>(got);
    if (after < size) helper_->start(Helper::Kind::Fill, next, want(after));
    try {
      pieceHook(true, piece++);
      pieces.miWrite(current, static_cast<int>(got), kTimeout);
    } catch (...) {
      helper_->finish(false);
      throw;
    }
    sent = after;
    if (sent >= size) break;
    std::swap(current, next);
  }
  return sent;
}

void FileDataStream::mvReceive(CWinSocket& pieces, int64_t size, const Sink& sink) {
  size_ = size;
  try {
    if (CryptSocket* crypt = mpParallelSocket(pieces, size)) {
      mvReceiveParallel(*crypt, size, sink);
      return;
    }
    if (size > static_cast<int64_t>(chunk_)) {
      mvReceivePipelined(pieces, size, sink);
      return;
    }
    if (size > 0 && buffer_.empty()) buffer_.resize(static_cast<size_t>(std::min<int64_t>(chunk_, size)));
    int64_t due = size;
    while (due > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buffer_.size()), due));
      pieces.mvRead(buffer_.data(), static_cast<int>(n), kTimeout);
      pieceHook(false, (size - due) / chunk_);
      mvHash(buffer_.data(), n);
      sink(buffer_.data(), n);
      due -= static_cast<int64_t>(n);
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("FileDataStream::mvReceive");
    throw;
  }
}

void FileDataStream::mvReceivePipelined(CWinSocket& pieces, int64_t size, const Sink& sink) {
  if (buffer_.empty()) buffer_.resize(chunk_);
  if (second_.empty()) second_.resize(chunk_);
  if (hashing_ && !md_) mvHash(buffer_.data(), 0);
  if (!helper_) helper_ = std::make_unique<Helper>(*this);
  helper_->sink = &sink;
  uint8_t* current = buffer_.data();
  uint8_t* other = second_.data();
  bool running = false;
  int64_t due = size;
  while (due > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(chunk_, due));
    try {
      pieces.mvRead(current, static_cast<int>(n), kTimeout);
      pieceHook(false, (size - due) / chunk_);
    } catch (...) {
      if (running) helper_->finish(false);
      throw;
    }
    if (running) helper_->finish();
    helper_->start(Helper::Kind::Drain, current, n);
    running = true;
    std::swap(current, other);
    due -= static_cast<int64_t>(n);
  }
  if (running) helper_->finish();
}
CryptSocket* FileDataStream::mpParallelSocket(CWinSocket& pieces, int64_t size) const {
  if (size < kParallelFromPieces * static_cast<int64_t>(chunk_)) return nullptr;
  auto* crypt = dynamic_cast<CryptSocket*>(&pieces);
  return crypt && crypt->mbCiphersApart() ? crypt : nullptr;
}

int64_t FileDataStream::mlSendParallel(CryptSocket& pieces, int64_t size, const Source& source) {
  if (hashing_ && !md_) mvHash(nullptr, 0);  // the digest state is made on this thread
  // Pieces encrypted side by side on one core (CbcLanes) need fewer threads, each taking
  // a batch of them; the slots hold every batch being encrypted, the piece being filled
  // and the one being written.
  const bool together = pieces.mbEncryptsTogether();
  const int workers = together ? std::min(kTogetherWorkers, cipherWorkers()) : cipherWorkers();
  const int slots = together ? workers * static_cast<int>(kTogetherPieces) + 2 : workers + 2;
  PiecePipeline pipeline(chunk_, static_cast<size_t>(CryptSocket::glCipherSize(false, chunk_)), slots, workers);
  int64_t produced = 0;
  int64_t sent = 0;
  // The source fills each piece in order; the digest follows it, the workers encrypt,
  // and this thread writes the ciphertext in order.
  auto fill = [&](PiecePipeline::Piece& piece) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(chunk_, size - produced));
    if (want == 0) return false;
    const size_t got = std::min(source(piece.plain, want), want);
    if (got == 0) return false;
    piece.length = got;
    produced += static_cast<int64_t>(got);
    return true;
  };
  std::vector<PiecePipeline::Step> steps;
  steps.push_back({[&](PiecePipeline::Piece& piece) {
                     pieceHook(true, piece.index);
                     piece.cipherLength = pieces.muiEncryptApart(static_cast<EVP_CIPHER_CTX*>(piece.context),
                                                                 piece.plain, piece.length, piece.cipher);
                   },
                   PiecePipeline::Runs::Workers, 0});
  if (together) {
    steps.back().batch = kTogetherPieces;
    steps.back().runBatch = [&](PiecePipeline::Piece* const* batch, size_t count) {
      CbcLanes::Message messages[CbcLanes::kMaxLanes];
      for (size_t i = 0; i < count; ++i) {
        pieceHook(true, batch[i]->index);
        messages[i] = {batch[i]->plain, batch[i]->length, batch[i]->cipher};
      }
      pieces.mvEncryptApartTogether(messages, count);
      for (size_t i = 0; i < count; ++i)
        batch[i]->cipherLength =
            static_cast<size_t>(CryptSocket::glCipherSize(false, static_cast<int64_t>(batch[i]->length)));
    };
  }
  steps.push_back({[&](PiecePipeline::Piece& piece) {
                     pieces.mvWriteCipherText(piece.cipher, piece.cipherLength, kTimeout);
                     sent += static_cast<int64_t>(piece.length);
                   },
                   PiecePipeline::Runs::Caller, 1u << 0});
  if (hashing_ && !forwarded_)
    steps.push_back(
        {[&](PiecePipeline::Piece& piece) { mvHash(piece.plain, piece.length); }, PiecePipeline::Runs::OwnThread, 0});
  pipeline.mlRun(fill, PiecePipeline::Runs::OwnThread, steps, kCipherContext);
  return sent;
}

void FileDataStream::mvReceiveParallel(CryptSocket& pieces, int64_t size, const Sink& sink) {
  if (hashing_ && !md_) mvHash(nullptr, 0);
  // None made fails the first piece as the direct path's decryption would.
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  PiecePipeline pipeline(chunk_, static_cast<size_t>(CryptSocket::glCipherSize(false, chunk_)), kReceiveSlots, 1);
  int64_t due = size;
  // This thread reads each piece's ciphertext in order and decrypts it while it is still
  // in this core's cache (one core decrypts AES-CBC several times faster than the socket
  // delivers it, as CBC decryption runs its blocks side by side); the digest and the
  // sink then take the plain pieces in order, each on a thread of its own: a sink that
  // writes a file (a copy into the page cache, a wait for write-back) does not hold the
  // digest up, nor the digest the sink.
  auto read = [&](PiecePipeline::Piece& piece) {
    if (due <= 0) return false;
    piece.length = static_cast<size_t>(std::min<int64_t>(chunk_, due));
    piece.cipherLength = static_cast<size_t>(CryptSocket::glCipherSize(false, static_cast<int64_t>(piece.length)));
    pieces.mvReadCipherText(piece.cipher, piece.cipherLength, kTimeout);
    pieceHook(false, piece.index);
    pieces.mvDecryptApart(context.get(), piece.cipher, piece.cipherLength, piece.plain, piece.length);
    due -= static_cast<int64_t>(piece.length);
    return true;
  };
  std::vector<PiecePipeline::Step> steps;
  steps.push_back(
      {[&](PiecePipeline::Piece& piece) { mvHash(piece.plain, piece.length); }, PiecePipeline::Runs::OwnThread, 0});
  steps.push_back(
      {[&](PiecePipeline::Piece& piece) { sink(piece.plain, piece.length); }, PiecePipeline::Runs::OwnThread, 0});
  pipeline.mlRun(read, PiecePipeline::Runs::Caller, steps);
}

void FileDataStream::mvWriteDigest(CWinSocket& plain) {
  CWinSocket* held = std::exchange(lastPieceHeldOn_, nullptr);
  if (held && (!hashing_ || size_ <= 0)) {
    held->mvSendHeldWrites(kTimeout);
    return;
  }
  if (!hashing_ || size_ <= 0) return;
  const Bytes digest = maFinishDigest();
  // Length and digest in one write.
  uint8_t words[4 + EVP_MAX_MD_SIZE];
  plat::storeLittleEndian<int32_t>(words, static_cast<int32_t>(digest.size()));
  std::memcpy(words + 4, digest.data(), digest.size());
  try {
    if (held) {
      // Behind the held last piece, as plain bytes (the base class's write, which only
      // adds to what is held), and the whole in one write.
      held->CWinSocket::miWrite(words, static_cast<int>(4 + digest.size()), kTimeout);
      held->mvSendHeldWrites(kTimeout);
    } else {
      plain.miWrite(words, static_cast<int>(4 + digest.size()), kTimeout);
    }
  } catch (CWinSocketException& e) {
    e.mvSetFunction("FileDataStream::mvWriteDigest");
    throw;
  }
}

void FileDataStream::mvCheckDigest(CWinSocket& plain) {
  if (!hashing_ || size_ <= 0) return;
  try {
    uint8_t length[4];
    try {
      plain.mvRead(length, 4, kDigestTimeout);
    } catch (const CWinSocketException& e) {
      if (e.mhGetCode() != E_ZLC_SOCKET_RECEIVE_TIMEOUT) throw;
      fail(kNoDigestText);
    }
    const int32_t n = plat::loadLittleEndian<int32_t>(length);
    // A length no digest has cannot match; nothing more is read.
    if (n < 0 || n > kMaxDigestBytes) fail(kChecksumFailed);
    uint8_t theirs[kMaxDigestBytes];
    if (n > 0) plain.mvRead(theirs, n, kTimeout);
    const Bytes ours = maFinishDigest();
    if (ours.size() != static_cast<size_t>(n) || std::memcmp(ours.data(), theirs, ours.size()) != 0)
      fail(kChecksumFailed);
    checked_ = ours;
  } catch (CWinSocketException& e) {
    e.mvSetFunction("FileDataStream::mvCheckDigest");
    throw;
  }
}
