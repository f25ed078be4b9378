/*
 * Runs both ends of a fixed-size encrypted file request over loopback TCP and measures its cost. A
 * conversation is a control socket plus a data socket, paired by a token and kept open for further
 * requests. RequestWork does the server's cryptography and sends; FloorServer and MuxServer differ
 * only in how they wait for bytes, and call its steps in the order serverKey, clientKey, dataStep,
 * dataKey, finish. FloorClient plays the opposite side and checks each answer. serveMain starts
 * one of the servers, load and sporadic drive clients against it, and rsaPrivateOpsPerCpuSecond
 * times the RSA decryption alone.
 */
#include "WireFloor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace wirefloor {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// These deleters let the unique_ptr aliases below release OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr uint8_t kZeroIv[16] = {};
// The kind is the fifth byte of a connection's first message, after its four-byte length, and
// tells the server which of the two sockets it has.
constexpr uint8_t kControlKind = 'C', kDataKind = 'D';
// Bounds each blocking receive of the client and the serial server. MuxServer's sockets are
// non-blocking, so it has no effect there.
constexpr int kReceiveTimeoutSeconds = 10;

// Writes little-endian whatever the host's byte order: 388 is 0x184 and goes out as 84 01 00 00.
void putU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
// Each byte is widened to unsigned before its shift; a plain uint8_t would become a signed int,
// which a top byte of 0x80 or more shifted by 24 overflows.
uint32_t getU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool sendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an ordinary error; without it SIGPIPE would
    // by default end the process.
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= size_t(sent);
  }
  return true;
}

// Exactly n bytes (one receive when they came together, as they do on loopback).
bool receiveAll(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_WAITALL can still return fewer bytes after a signal or a timeout, hence the loop. A
    // close by the peer gives 0 and an expired receive timeout gives EAGAIN; both return false,
    // and data may then be partly filled.
    ssize_t got = ::recv(fd, data, n, MSG_WAITALL);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    data += got;
    n -= size_t(got);
  }
  return true;
}

// One AES-256-CBC message with the wire's zero IV and PKCS#7 padding; false on failure.
bool aes(EVP_CIPHER_CTX* ctx, bool encrypt, const uint8_t* key, const uint8_t* in, size_t n, uint8_t* out,
         size_t* written) {
  int a = 0, b = 0;
  // Setting up again for each message resets the IV and drops whatever an earlier or failed
  // message left in the context, so one context serves them all. Padding always adds 1 to 16
  // bytes, so when encrypting, out needs that extra room: 4 bytes become 16, and 4096 become 4112.
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, out, &a, in, int(n)) != 1 || EVP_CipherFinal_ex(ctx, out + a, &b) != 1)
    return false;
  *written = size_t(a + b);
  return true;
}

// n is both input and output for OpenSSL: it goes in as the room in out and comes back as the
// plaintext's length, so it has to be set again before each call. out must hold kRsaBlock bytes.
bool rsaDecrypt(EVP_PKEY_CTX* ctx, const uint8_t* in, uint8_t* out, size_t* n) {
  *n = kRsaBlock;
  return EVP_PKEY_decrypt(ctx, out, n, in, kRsaBlock) == 1;
}

// The key data (12-byte lead + the AES key) encrypted to the server's key blob; false
// if the blob is not a public key.
bool encryptKeyData(const uint8_t* blob, const uint8_t* keyData, uint8_t* out) {
  // d2i_PublicKey moves the pointer it is given, so it gets a copy. It stops at the end of the DER
  // structure, which is why the zero padding that init puts behind a shorter key does no harm.
  const unsigned char* p = blob;
  Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, long(kKeyBlob)));
  if (!key) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t n = kRsaBlock;
  return ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_encrypt(ctx.get(), out, &n, keyData, kKeyData) == 1 && n == kRsaBlock;
}

// ---------------------------------------------------------------------------------------
// The server.

struct Conversation {
  // A descriptor of -1 means not open; end relies on this to close only what exists.
  int control = -1;
  int data = -1;
  uint32_t token = 0;
};

// The work of one request, step by step, the same for both servers: each step takes the
// bytes its receive brought and makes its sends.
class RequestWork {
 public:
  RequestWork(int listenFd, int fileFd, bool corruptDigest)
      : listen_(listenFd), file_(fileFd), corrupt_(corruptDigest), cipher_(EVP_CIPHER_CTX_new()) {}

  int listenFd() const { return listen_; }

  // The process key (made once, as the server's is) and its kept decryption context.
  bool init() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (!key_ || !cipher_) return false;
    unsigned char* p = nullptr;
    // With a null pointer passed in, i2d_PublicKey allocates the buffer itself, so it is freed
    // with OPENSSL_free once copied. The DER may be shorter than kKeyBlob; the rest of the blob
    // stays zero, keeping every key message the same length.
    const int n = i2d_PublicKey(key_.get(), &p);
    if (n <= 0 || size_t(n) > kKeyBlob) return false;
    blob_.assign(kKeyBlob, 0);
    std::memcpy(blob_.data(), p, size_t(n));
    OPENSSL_free(p);
    decrypt_.reset(EVP_PKEY_CTX_new(key_.get(), nullptr));
    return decrypt_ && EVP_PKEY_decrypt_init(decrypt_.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(decrypt_.get(), RSA_PKCS1_PADDING) == 1;
  }

  // The control header came: status 0 and the server's key.
  bool serverKey(int control) {
    uint8_t out[kServerKeySend];
    putU32(out, 0);
    putU32(out + 4, uint32_t(kKeyBlob));
    std::memcpy(out + 8, blob_.data(), kKeyBlob);
    return sendAll(control, out, kServerKeySend);
  }

  // The client's key and encrypted header (388 bytes) came: RSA private decryption of
  // the key, AES of the length and the header, the init status.
  bool clientKey(int control, const uint8_t* in) {
    uint8_t plain[kRsaBlock];
    size_t n = 0;
    // The message is a four-byte length, the RSA block, the encrypted length and the encrypted
    // header. A decryption that works but does not yield exactly kKeyData bytes is refused too,
    // before plain is used as a key.
    if (getU32(in) != kRsaBlock || !rsaDecrypt(decrypt_.get(), in + 4, plain, &n) || n != kKeyData) return false;
    uint8_t key[32];
    // The AES key follows the 12-byte lead, so it is bytes 12 to 43 of the plaintext.
    std::memcpy(key, plain + 12, sizeof key);
    uint8_t header[kHeaderCipher];
    size_t m = 0;
    // The length and the header are two separate CBC messages under the same key, each starting
    // from the zero IV. The four-byte length has to decrypt to kHeaderPlain before the header is
    // tried.
    if (!aes(cipher_.get(), false, key, in + 4 + kRsaBlock, kLengthCipher, header, &m) || m != 4 ||
        getU32(header) != kHeaderPlain ||
        !aes(cipher_.get(), false, key, in + 4 + kRsaBlock + kLengthCipher, kHeaderCipher, header, &m) ||
        m != kHeaderPlain)
      return false;
    uint8_t status[kStatus] = {};
    return sendAll(control, status, kStatus);
  }

  // The data step opens: the size and the server's key on the data socket.
  bool dataStep(int data) {
    uint8_t out[kDataKeySend];
    // The size is copied in host byte order, unlike the four-byte words; the client copies it back
    // the same way, which agrees because both ends run on one machine.
    const uint64_t size = kFileBytes;
    std::memcpy(out, &size, 8);
    putU32(out + 8, uint32_t(kKeyBlob));
    std::memcpy(out + 12, blob_.data(), kKeyBlob);
    return sendAll(data, out, kDataKeySend);
  }

  // The client's data key (260 bytes) came: RSA private decryption, one pread of the
  // 4 KiB, AES-256-CBC and SHA-1 of it, the data and digest, the status.
  bool dataKey(int control, int data, const uint8_t* in) {
    uint8_t plain[kRsaBlock];
    size_t n = 0;
    if (getU32(in) != kRsaBlock || !rsaDecrypt(decrypt_.get(), in + 4, plain, &n) || n != kKeyData) return false;
    uint8_t key[32];
    std::memcpy(key, plain + 12, sizeof key);
    uint8_t document[kFileBytes];
    uint8_t out[kDataSend];
    size_t m = 0;
    // pread at offset 0 leaves the shared descriptor's position alone, so each request reads the
    // same first kFileBytes. A shorter file fails the request.
    if (::pread(file_, document, kFileBytes, 0) != ssize_t(kFileBytes) ||
        !aes(cipher_.get(), true, key, document, kFileBytes, out, &m) || m != kFileCipher)
      return false;
    putU32(out + kFileCipher, uint32_t(kDigest));
    unsigned digestSize = 0;
    // The digest is taken over the plaintext, so the client has to decrypt before it can check it.
    if (EVP_Digest(document, kFileBytes, out + kFileCipher + 4, &digestSize, EVP_sha1(), nullptr) != 1) return false;
    // Flips one bit of the digest after the data was encrypted. The client's comparison with the
    // file still passes, and the request must then fail with "wrong digest", which shows that the
    // digest check works.
    if (corrupt_) out[kFileCipher + 4] ^= 1;
    uint8_t status[kStatus] = {};
    // The data goes first, then the status on the other socket; the client reads them in that
    // order.
    return sendAll(data, out, kDataSend) && sendAll(control, status, kStatus);
  }

  // The client's answer came: the finish status.
  bool finish(int control) {
    uint8_t status[kStatus] = {};
    return sendAll(control, status, kStatus);
  }

 private:
  int listen_;
  int file_;
  bool corrupt_;
  Pkey key_;
  PkeyCtx decrypt_;
  CipherCtx cipher_;
  Bytes blob_;
};

// The serial server: one request at a time, blocking.
class FloorServer {
 public:
  FloorServer(int listenFd, int fileFd, bool corruptDigest)
      : listen_(listenFd), work_(listenFd, fileFd, corruptDigest) {}

  bool init() { return work_.init(); }

  void run() {
    for (;;) {
      // Control connections whose header came while a data socket was looked for.
      while (!waiting_.empty()) {
        // Copied before the pop because the front element dies with it. serve may also add to
        // waiting_ while it looks for a data socket, so the loop tests for empty again each time.
        Conversation c = waiting_.front();
        waiting_.pop_front();
        serve(c, true);
      }
      // Entry 0 is the listening socket and entry i belongs to kept_[i - 1]. That match holds only
      // until kept_ changes, so the list is rebuilt each round.
      std::vector<pollfd> fds;
      fds.push_back({listen_, POLLIN, 0});
      for (const auto& c : kept_) fds.push_back({c.control, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The kept conversations that spoke, in turn, then a new connection.
      std::vector<Conversation> ready;
      // Goes from the back so that an erase does not shift the entries still to be visited: with
      // four entries, i takes 3, 2, 1 and never reaches the listening socket. The ready ones are
      // moved out first because serve appends to kept_.
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        ready.push_back(kept_[i - 1]);
        kept_.erase(kept_.begin() + long(i - 1));
      }
      for (auto& c : ready) {
        uint8_t header[kControlHeader];
        if (!receiveAll(c.control, header, kControlHeader) || getU32(header) != kControlHeader ||
            header[4] != kControlKind)
          end(c);
        else
          serve(c, false);
      }
      // Token 0 means that no particular data socket is wanted; the client's counter starts at 1.
      if (fds[0].revents & POLLIN) acceptOne(0);
    }
  }

 private:
  static void end(Conversation& c) {
    if (c.control >= 0) ::close(c.control);
    if (c.data >= 0) ::close(c.data);
    // Back to -1 for both descriptors, so a second call would not close numbers that may by then
    // belong to other sockets.
    c = {};
  }

  // Accepts one connection and reads its header: a control connection waits in
  // waiting_, a data connection in data_ under its token. Returns the data socket of
  // `token` if that one came, else -1.
  int acceptOne(uint32_t token) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    // As the server's sockets: no send delay (the wire's small words go at once) and a
    // bounded wait for the peer.
    const timeval timeout{kReceiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Either header in one receive (the peer sends it whole and then waits for the
    // server); its first four bytes say which it is and how long.
    uint8_t header[kControlHeader];
    ssize_t got = ::recv(fd, header, kControlHeader, 0);
    // Five bytes are the least that give both length and kind. A close or an error makes got zero
    // or negative and ends the loop.
    while (got > 0 && got < 5) {
      const ssize_t more = ::recv(fd, header + got, kControlHeader - size_t(got), 0);
      got = more > 0 ? got + more : more;
    }
    // A failed receive leaves size at 0, which matches neither header length, so the test below
    // stops before a negative got is used as an offset. Bytes beyond the announced length are
    // refused as well.
    const uint32_t size = got >= 5 ? getU32(header) : 0;
    if ((size != kControlHeader && size != kDataHeader) || size_t(got) > size ||
        !receiveAll(fd, header + got, size - size_t(got))) {
      ::close(fd);
      return -1;
    }
    const uint32_t its = getU32(header + 5);
    if (size == kControlHeader && header[4] == kControlKind) {
      waiting_.push_back({fd, -1, its});
      return -1;
    }
    if (size == kDataHeader && header[4] == kDataKind) {
      // Only the awaited socket goes straight back to serve; one for another token is parked until
      // its control connection is served.
      if (token != 0 && its == token) return fd;
      data_[its] = fd;
      return -1;
    }
    ::close(fd);
    return -1;
  }

  // The rest of one request from the server's key on, its header read.
  void serve(Conversation& c, bool fresh) {
    // The key goes out before the data socket is looked for. A new client connects that socket
    // before it reads the key, so neither side waits for the other here.
    if (!work_.serverKey(c.control)) return end(c);
    if (fresh) {
      // Its data socket: already here, or the next connections.
      auto it = data_.find(c.token);
      if (it != data_.end()) {
        c.data = it->second;
        data_.erase(it);
      }
      // Each try may bring some other connection, which acceptOne files under waiting_ or data_,
      // so several can be needed before the right one turns up.
      for (int tries = 0; c.data < 0 && tries < 256; ++tries) c.data = acceptOne(c.token);
      if (c.data < 0) return end(c);
    }
    // One buffer for all the client's messages of a request, sized for the longest, the key with
    // the encrypted header.
    uint8_t in[kClientKeySend];
    // The && chain is the protocol's order: each receive waits for the client's reply to the send
    // before it, and the first failure closes both sockets.
    if (!receiveAll(c.control, in, kClientKeySend) || !work_.clientKey(c.control, in) || !work_.dataStep(c.data) ||
        !receiveAll(c.data, in, kDataKeyAnswer) || !work_.dataKey(c.control, c.data, in) ||
        !receiveAll(c.control, in, kStatus) || !work_.finish(c.control))
      return end(c);
    kept_.push_back(c);
  }

  int listen_;
  RequestWork work_;
  std::vector<Conversation> kept_;
  // Control connections whose header is read but whose request has not begun.
  std::deque<Conversation> waiting_;
  // Data sockets that came before their conversation was served, by token.
  std::map<uint32_t, int> data_;
};

// ---------------------------------------------------------------------------------------
// The multiplexed server: the same work per request in the same order on each
// conversation, but every socket non-blocking in one epoll set, so that while one
// conversation waits for its client the thread serves another and sleeps only when no
// conversation has anything to do (under a steady load, hardly ever).

class MuxServer {
 public:
  MuxServer(int listenFd, int fileFd, bool corruptDigest) : work_(listenFd, fileFd, corruptDigest) {}

  bool init() { return work_.init(); }

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    watch(work_.listenFd());
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        // Looked up anew for each event, because an earlier one in the same batch may have ended
        // the conversation and closed this descriptor; it is then in no map and the event is
        // dropped.
        const int fd = events[i].data.fd;
        if (fd == work_.listenFd())
          acceptAll();
        else if (auto p = pending_.find(fd); p != pending_.end())
          readHeader(fd);
        else if (auto o = owner_.find(fd); o != owner_.end())
          readStep(o->second, fd);
      }
    }
  }

 private:
  // Names what the conversation waits for. A request goes key, dataKey, answer and then header for
  // the next one; dataWait comes between key and dataKey only if the client's key arrives before
  // the data socket has joined.
  enum class Step { header, key, dataWait, dataKey, answer };
  struct Conv {
    int control = -1;
    int data = -1;
    uint32_t token = 0;
    Step step = Step::key;
    uint8_t in[kClientKeySend];
    // Bytes of the current message already in the buffer, so that a message arriving in pieces is
    // continued at the next event.
    size_t have = 0;
  };
  struct Pending {
    uint8_t header[kControlHeader];
    size_t have = 0;
  };

  void watch(int fd) {
    epoll_event e{};
    // Level-triggered: unread bytes are reported again by the next wait, so the handlers may do
    // one receive per event and need not drain the socket.
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }

  void acceptAll() {
    // Takes every connection that is queued and stops when accept fails, which needs a
    // non-blocking listening socket.
    for (;;) {
      const int fd = ::accept4(work_.listenFd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pending_[fd] = Pending{};
      watch(fd);
    }
  }

  // A new connection's header: a control connection starts a conversation, a data
  // connection joins its own (or waits for it).
  void readHeader(int fd) {
    Pending& p = pending_[fd];
    const ssize_t got = ::recv(fd, p.header + p.have, kControlHeader - p.have, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) {
      pending_.erase(fd);
      ::close(fd);
      return;
    }
    p.have += size_t(got);
    // Until five bytes are in, length and kind cannot be read; after that the header's own length
    // decides when it is complete.
    const uint32_t size = p.have >= 5 ? getU32(p.header) : 0;
    if (p.have < 5 || p.have < size) return;
    // Kind and token are copied out because p refers into the map entry erased next.
    const uint8_t kind = p.header[4];
    const uint32_t token = getU32(p.header + 5);
    pending_.erase(fd);
    if (size == kControlHeader && kind == kControlKind) {
      Conv* c = new Conv;
      c->control = fd;
      c->token = token;
      owner_[fd] = c;
      // The two connections can finish their headers in either order. A data socket that was first
      // waits in early_; otherwise the conversation is entered in waitingData_ for the data socket
      // to find.
      if (auto d = early_.find(token); d != early_.end()) {
        attachData(c, d->second);
        early_.erase(d);
      } else {
        waitingData_[token] = c;
      }
      // Comes last because a failed send deletes c, and end then also has to find the map entries
      // made above.
      headerDone(c);
    } else if (size == kDataHeader && kind == kDataKind) {
      if (auto w = waitingData_.find(token); w != waitingData_.end()) {
        Conv* c = w->second;
        waitingData_.erase(w);
        attachData(c, fd);
        // In dataWait the client's key is already handled, so the data step is overdue and starts
        // now. At the key step nothing is sent; readStep goes on once the key has come.
        if (c->step == Step::dataWait) sendDataKey(c);
      } else {
        early_[token] = fd;
      }
    } else {
      ::close(fd);
    }
  }

  void attachData(Conv* c, int fd) {
    c->data = fd;
    owner_[fd] = c;
  }

  void end(Conv* c) {
    for (int fd : {c->control, c->data}) {
      if (fd < 0) continue;
      // The map entry goes before the close, since the next accept may be given the same number.
      // Closing also takes the socket out of the epoll set.
      owner_.erase(fd);
      ::close(fd);
    }
    // The token is still registered only if no data socket ever joined.
    if (c->data < 0) waitingData_.erase(c->token);
    delete c;
  }

  // Bytes for the step the conversation is at, from the socket that step reads.
  void readStep(Conv* c, int fd) {
    size_t need = 0;
    int from = c->control;
    switch (c->step) {
      case Step::header:
        need = kControlHeader;
        break;
      case Step::key:
        need = kClientKeySend;
        break;
      case Step::dataKey:
        need = kDataKeyAnswer;
        from = c->data;
        break;
      case Step::answer:
        need = kStatus;
        break;
      case Step::dataWait:
        break;
    }
    if (fd != from || need == 0) {
      // Nothing is due on this socket: only its close can make it readable.
      uint8_t probe;
      const ssize_t got = ::recv(fd, &probe, 1, MSG_PEEK);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) end(c);
      return;
    }
    // Asks for no more than the current message still lacks, so bytes of a later message would
    // stay in the socket.
    const ssize_t got = ::recv(fd, c->in + c->have, need - c->have, 0);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got <= 0) return end(c);
    c->have += size_t(got);
    if (c->have < need) return;
    // Reset before the step runs, since the step may delete c, and the next message has to start
    // at the front of the buffer.
    c->have = 0;
    switch (c->step) {
      case Step::header:
        if (getU32(c->in) != kControlHeader || c->in[4] != kControlKind) return end(c);
        return headerDone(c);
      case Step::key:
        if (!work_.clientKey(c->control, c->in)) return end(c);
        if (c->data < 0) {
          c->step = Step::dataWait;
          return;
        }
        return sendDataKey(c);
      case Step::dataKey:
        if (!work_.dataKey(c->control, c->data, c->in)) return end(c);
        c->step = Step::answer;
        return;
      case Step::answer:
        if (!work_.finish(c->control)) return end(c);
        c->step = Step::header;
        return;
      case Step::dataWait:
        return;
    }
  }

  void headerDone(Conv* c) {
    if (!work_.serverKey(c->control)) return end(c);
    c->step = Step::key;
  }

  void sendDataKey(Conv* c) {
    if (!work_.dataStep(c->data)) return end(c);
    c->step = Step::dataKey;
  }

  RequestWork work_;
  int epoll_ = -1;
  std::map<int, Pending> pending_;
  std::map<int, Conv*> owner_;
  // Conversations without a data socket yet, by token.
  std::map<uint32_t, Conv*> waitingData_;
  // Data sockets whose control header has not been read yet, by token.
  std::map<uint32_t, int> early_;
};

// ---------------------------------------------------------------------------------------
// The client.

std::atomic<uint32_t> g_nextToken{1};

// Keeps its two sockets from one get to the next; the first get, or the one after a failure or
// close, connects anew. expected is held by reference, so the caller's string must outlive the
// client, and it must hold at least kFileBytes bytes because that many are compared.
class FloorClient {
 public:
  FloorClient(int port, const std::string& expected)
      : port_(port), expected_(expected), cipher_(EVP_CIPHER_CTX_new()) {}
  ~FloorClient() { close(); }

  void close() {
    if (control_ >= 0) ::close(control_);
    if (data_ >= 0) ::close(data_);
    control_ = data_ = -1;
  }

  // One get; empty, or what went wrong (the conversation is closed then).
  std::string get() {
    std::string problem = step();
    if (!problem.empty()) close();
    return problem;
  }

 private:
  std::string step() {
    const bool fresh = control_ < 0;
    uint32_t token = 0;
    uint8_t header[kControlHeader] = {};
    if (fresh) {
      // The counter is atomic and shared by all client threads, so that conversations running at
      // once get different tokens. On a kept conversation the token stays 0, as its sockets are
      // already paired.
      token = g_nextToken++;
      if ((control_ = connectLoopback(port_, kReceiveTimeoutSeconds)) < 0) return "cannot connect";
    }
    putU32(header, uint32_t(kControlHeader));
    header[4] = kControlKind;
    putU32(header + 5, token);
    if (!sendAll(control_, header, kControlHeader)) return "control header not sent";
    if (fresh) {
      if ((data_ = connectLoopback(port_, kReceiveTimeoutSeconds)) < 0) return "cannot connect the data socket";
      // Only length and kind are rewritten; the token from the control header stays in place, and
      // that is what pairs the two sockets.
      putU32(header, uint32_t(kDataHeader));
      header[4] = kDataKind;
      if (!sendAll(data_, header, kDataHeader)) return "data header not sent";
    }
    uint8_t in[kDataSend];
    if (!receiveAll(control_, in, kServerKeySend) || getU32(in) != 0 || getU32(in + 4) != kKeyBlob)
      return "no server key";
    uint8_t keyData[kKeyData] = {};
    uint8_t out[kClientKeySend];
    size_t n = 0;
    // The lead is the length and eight zero bytes; the 32 random key bytes follow, 44 in all.
    putU32(keyData, uint32_t(kKeyData));
    if (RAND_bytes(keyData + 12, 32) != 1) return "no random key";
    putU32(out, uint32_t(kRsaBlock));
    if (!encryptKeyData(in + 8, keyData, out + 4)) return "the server's key does not encrypt";
    uint8_t plain[kHeaderPlain] = {};
    putU32(plain, uint32_t(kHeaderPlain));
    // First the four length bytes alone, then the whole header, which begins with the same four
    // bytes; clientKey decrypts them in this order.
    if (!aes(cipher_.get(), true, keyData + 12, plain, 4, out + 4 + kRsaBlock, &n) || n != kLengthCipher ||
        !aes(cipher_.get(), true, keyData + 12, plain, kHeaderPlain, out + 4 + kRsaBlock + kLengthCipher, &n) ||
        n != kHeaderCipher)
      return "header not encrypted";
    if (!sendAll(control_, out, kClientKeySend)) return "key not sent";
    if (!receiveAll(control_, in, kStatus) || getU32(in) != 0) return "no init status";

    if (!receiveAll(data_, in, kDataKeySend) || getU32(in + 8) != kKeyBlob) return "no data key";
    uint64_t size = 0;
    std::memcpy(&size, in, 8);
    if (size != kFileBytes) return "wrong size announced";
    // A fresh AES key for the data; the one sent on the control socket served only for the header.
    if (RAND_bytes(keyData + 12, 32) != 1) return "no random key";
    putU32(out, uint32_t(kRsaBlock));
    if (!encryptKeyData(in + 12, keyData, out + 4)) return "the data key does not encrypt";
    if (!sendAll(data_, out, kDataKeyAnswer)) return "data key not sent";
    if (!receiveAll(data_, in, kDataSend)) return "no data";
    uint8_t document[kFileCipher];
    if (!aes(cipher_.get(), false, keyData + 12, in, kFileCipher, document, &n) || n != kFileBytes ||
        std::memcmp(document, expected_.data(), kFileBytes) != 0)
      return "the data read back differs from the file";
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestSize = 0;
    if (getU32(in + kFileCipher) != kDigest ||
        EVP_Digest(document, kFileBytes, digest, &digestSize, EVP_sha1(), nullptr) != 1 ||
        std::memcmp(digest, in + kFileCipher + 4, kDigest) != 0)
      return "wrong digest";
    // The client's answer may go only after the first status. The server replies to it with the
    // finish status, and reading that here leaves the control socket empty for the next get.
    putU32(out, 0);
    if (!receiveAll(control_, in, kStatus) || getU32(in) != 0 || !sendAll(control_, out, kStatus) ||
        !receiveAll(control_, in, kStatus) || getU32(in) != 0)
      return "no status";
    return {};
  }

  int port_;
  const std::string& expected_;
  CipherCtx cipher_;
  int control_ = -1;
  int data_ = -1;
};

// Counts only the time this thread ran, so waiting and other threads do not distort a rate built
// on it.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

// Returns 1 if the file, the port or the key cannot be had; otherwise it stays in the chosen
// server's loop, which has no ordinary end.
int serveMain(int port, const std::string& file, bool corruptDigest, bool multiplexed) {
  const int fileFd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fileFd < 0) {
    std::fprintf(stderr, "floor server: cannot open %s\n", file.c_str());
    return 1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accept waits no longer than a receive: a data socket that never comes ends its
  // conversation instead of the server.
  const timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // A failed socket call is caught only here; the option calls above merely fail on -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1024) != 0) {
    std::fprintf(stderr, "floor server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  // Generic because the two servers share no base class, only the same init and run.
  auto serve = [](auto& server) {
    if (!server.init()) {
      std::fprintf(stderr, "floor server: no RSA key\n");
      return 1;
    }
    server.run();
    return 0;
  };
  // acceptAll accepts until there is nothing left, so the listening socket must not block; the
  // serial server needs the blocking one.
  if (multiplexed) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    MuxServer server(fd, fileFd, corruptDigest);
    return serve(server);
  }
  FloorServer server(fd, fileFd, corruptDigest);
  return serve(server);
}

// Runs one client per thread, each sending its next request as soon as the last is answered. With
// newConversation every request also pays for two connects and the pairing.
Result load(int port, const std::string& expected, int clients, double seconds, bool newConversation,
            const std::atomic<bool>& interrupted) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> requests{0}, failures{0};
  std::mutex problemMutex;
  Result result;
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      FloorClient client(port, expected);
      while (!stop && !interrupted) {
        std::string problem = client.get();
        if (newConversation) client.close();
        if (problem.empty()) {
          ++requests;
        } else {
          ++failures;
          // The counters are atomic, but the problem string is shared by the threads and needs the
          // lock. The first problem is kept and later ones only counted.
          std::lock_guard<std::mutex> lock(problemMutex);
          if (result.problem.empty()) result.problem = problem;
        }
      }
    });
  }
  while (secondsSince(start) < seconds && !interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  // Each thread finishes the request it is in, and those are counted too. The time is therefore
  // taken after the joins, so that requests over seconds stays consistent.
  for (auto& t : threads) t.join();
  result.seconds = secondsSince(start);
  result.requests = requests;
  result.failures = failures;
  return result;
}

// One client at a time after random pauses; the same seed gives the same gaps. Stops at the first
// failure, whose latency is recorded as well.
Result sporadic(int port, const std::string& expected, int count, uint32_t seed, int minGapMs, int maxGapMs,
                const std::atomic<bool>& interrupted) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> gapMs(minGapMs, maxGapMs);
  Result result;
  auto start = Clock::now();
  for (int i = 0; i < count && !interrupted && result.problem.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
    // The clock starts after the pause, so a latency covers both connects, the request and the
    // close, while result.seconds includes the pauses.
    auto sent = Clock::now();
    FloorClient client(port, expected);
    result.problem = client.get();
    client.close();
    if (result.problem.empty())
      ++result.requests;
    else
      ++result.failures;
    result.latenciesMs.push_back(secondsSince(sent) * 1000);
  }
  result.seconds = secondsSince(start);
  return result;
}

std::string getOnNewConversation(int port, const std::string& expected) {
  FloorClient client(port, expected);
  std::string problem = client.get();
  client.close();
  return problem;
}

// Uses the same decryption call and padding as the servers, so the figure can be set against their
// request rate. Returns 0 if any step fails.
double rsaPrivateOpsPerCpuSecond(double cpuSeconds) {
  // One key for the process, made once (outside the timing).
  static Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
  if (!key) return 0;
  uint8_t keyData[kKeyData] = {}, block[kRsaBlock], plain[kRsaBlock];
  RAND_bytes(keyData, sizeof keyData);
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(key.get(), &der);
  if (n <= 0 || size_t(n) > kKeyBlob) return 0;
  uint8_t blob[kKeyBlob] = {};
  std::memcpy(blob, der, size_t(n));
  OPENSSL_free(der);
  if (!encryptKeyData(blob, keyData, block)) return 0;
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return 0;
  const double start = threadCpuSeconds();
  uint64_t ops = 0;
  double used = 0;
  do {
    // Sixteen operations per reading of the clock keep its cost small beside the RSA work. At
    // least one batch runs even for a budget of 0, and dividing by the time really used accounts
    // for overshoot: 800 operations in 0.5 seconds give 1600.
    for (int i = 0; i < 16; ++i) {
      size_t out = 0;
      if (!rsaDecrypt(ctx.get(), block, plain, &out) || out != kKeyData) return 0;
    }
    ops += 16;
    used = threadCpuSeconds() - start;
  } while (used < cpuSeconds);
  return double(ops) / used;
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connectLoopback(int port, int receiveTimeoutSeconds) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  // Zero or less sets no timeout, so a receive may then wait without end.
  if (receiveTimeoutSeconds > 0) {
    const timeval timeout{receiveTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace wirefloor
