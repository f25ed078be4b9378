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
constexpr uint8_t kControlKind = 'C', kDataKind = 'D';
constexpr int kReceiveTimeoutSeconds = 10;

void putU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}
uint32_t getU32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

bool sendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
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
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx, out, &a, in, int(n)) != 1 || EVP_CipherFinal_ex(ctx, out + a, &b) != 1)
    return false;
  *written = size_t(a + b);
  return true;
}

bool rsaDecrypt(EVP_PKEY_CTX* ctx, const uint8_t* in, uint8_t* out, size_t* n) {
  *n = kRsaBlock;
  return EVP_PKEY_decrypt(ctx, out, n, in, kRsaBlock) == 1;
}

// The key data (12-byte lead + the AES key) encrypted to the server's key blob; false
// if the blob is not a public key.
bool encryptKeyData(const uint8_t* blob, const uint8_t* keyData, uint8_t* out) {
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
  int control = -1;
  int data = -1;
  uint32_t token = 0;
};

class FloorServer {
 public:
  FloorServer(int listenFd, int fileFd, bool corruptDigest)
      : listen_(listenFd), file_(fileFd), corrupt_(corruptDigest), cipher_(EVP_CIPHER_CTX_new()) {}

  bool init() {
    key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    if (!key_ || !cipher_) return false;
    unsigned char* p = nullptr;
    const int n = i2d_PublicKey(key_.get(), &p);
    if (n <= 0 || size_t(n) > kKeyBlob) return false;
    blob_.assign(kKeyBlob, 0);
    std::memcpy(blob_.data(), p, size_t(n));
    OPENSSL_free(p);
    decrypt_.reset(EVP_PKEY_CTX_new(key_.get(), nullptr));
    return decrypt_ && EVP_PKEY_decrypt_init(decrypt_.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(decrypt_.get(), RSA_PKCS1_PADDING) == 1;
  }

  void run() {
    for (;;) {
      // Control connections whose header came while a data socket was looked for.
      while (!waiting_.empty()) {
        Conversation c = waiting_.front();
        waiting_.pop_front();
        serve(c, true);
      }
      std::vector<pollfd> fds;
      fds.push_back({listen_, POLLIN, 0});
      for (const auto& c : kept_) fds.push_back({c.control, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The kept conversations that spoke, in turn, then a new connection.
      std::vector<Conversation> ready;
      for (size_t i = fds.size(); i-- > 1;) {
        if (fds[i].revents == 0) continue;
        ready.push_back(kept_[i - 1]);
        kept_.erase(kept_.begin() + long(i - 1));
      }
      for (auto& c : ready) {
        uint8_t header[kControlHeader];
        if (!readHeader(c.control, header, kControlHeader, kControlKind))
          end(c);
        else
          serve(c, false);
      }
      if (fds[0].revents & POLLIN) acceptOne(0);
    }
  }

 private:
  // A header of `size` bytes of `kind` (its first four bytes state the size); false
  // if the peer closed or sent something else.
  static bool readHeader(int fd, uint8_t* header, size_t size, uint8_t kind) {
    return receiveAll(fd, header, size) && getU32(header) == size && header[4] == kind;
  }

  static void end(Conversation& c) {
    if (c.control >= 0) ::close(c.control);
    if (c.data >= 0) ::close(c.data);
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
    while (got > 0 && got < 5) {
      const ssize_t more = ::recv(fd, header + got, kControlHeader - size_t(got), 0);
      got = more > 0 ? got + more : more;
    }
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
      if (token != 0 && its == token) return fd;
      data_[its] = fd;
      return -1;
    }
    ::close(fd);
    return -1;
  }

  // The rest of one request from the server's key on, its header read.
  void serve(Conversation& c, bool fresh) {
    uint8_t out[kDataSend];
    putU32(out, 0);
    putU32(out + 4, uint32_t(kKeyBlob));
    std::memcpy(out + 8, blob_.data(), kKeyBlob);
    if (!sendAll(c.control, out, kServerKeySend)) return end(c);
    if (fresh) {
      // Its data socket: already here, or the next connections.
      auto it = data_.find(c.token);
      if (it != data_.end()) {
        c.data = it->second;
        data_.erase(it);
      }
      for (int tries = 0; c.data < 0 && tries < 256; ++tries) c.data = acceptOne(c.token);
      if (c.data < 0) return end(c);
    }
    uint8_t in[kClientKeySend];
    uint8_t plain[kRsaBlock];
    uint8_t key[32];
    size_t n = 0;
    if (!receiveAll(c.control, in, kClientKeySend) || getU32(in) != kRsaBlock ||
        !rsaDecrypt(decrypt_.get(), in + 4, plain, &n) || n != kKeyData)
      return end(c);
    std::memcpy(key, plain + 12, sizeof key);
    uint8_t header[kHeaderCipher];
    size_t m = 0;
    if (!aes(cipher_.get(), false, key, in + 4 + kRsaBlock, kLengthCipher, header, &m) || m != 4 ||
        getU32(header) != kHeaderPlain ||
        !aes(cipher_.get(), false, key, in + 4 + kRsaBlock + kLengthCipher, kHeaderCipher, header, &m) ||
        m != kHeaderPlain)
      return end(c);
    putU32(out, 0);
    if (!sendAll(c.control, out, kStatus)) return end(c);

    // The data step on the data socket.
    const uint64_t size = kFileBytes;
    std::memcpy(out, &size, 8);
    putU32(out + 8, uint32_t(kKeyBlob));
    std::memcpy(out + 12, blob_.data(), kKeyBlob);
    uint8_t answer[kDataKeyAnswer];
    if (!sendAll(c.data, out, kDataKeySend) || !receiveAll(c.data, answer, kDataKeyAnswer) ||
        getU32(answer) != kRsaBlock || !rsaDecrypt(decrypt_.get(), answer + 4, plain, &n) || n != kKeyData)
      return end(c);
    std::memcpy(key, plain + 12, sizeof key);
    uint8_t document[kFileBytes];
    if (::pread(file_, document, kFileBytes, 0) != ssize_t(kFileBytes) ||
        !aes(cipher_.get(), true, key, document, kFileBytes, out, &m) || m != kFileCipher)
      return end(c);
    putU32(out + kFileCipher, uint32_t(kDigest));
    unsigned digestSize = 0;
    if (EVP_Digest(document, kFileBytes, out + kFileCipher + 4, &digestSize, EVP_sha1(), nullptr) != 1) return end(c);
    if (corrupt_) out[kFileCipher + 4] ^= 1;
    if (!sendAll(c.data, out, kDataSend)) return end(c);

    // Status, the client's answer, the finish status.
    putU32(out, 0);
    uint8_t word[kStatus];
    if (!sendAll(c.control, out, kStatus) || !receiveAll(c.control, word, kStatus) || !sendAll(c.control, out, kStatus))
      return end(c);
    kept_.push_back(c);
  }

  int listen_;
  int file_;
  bool corrupt_;
  Pkey key_;
  PkeyCtx decrypt_;
  CipherCtx cipher_;
  Bytes blob_;
  std::vector<Conversation> kept_;
  std::deque<Conversation> waiting_;
  std::map<uint32_t, int> data_;
};

// ---------------------------------------------------------------------------------------
// The client.

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  const timeval timeout{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::atomic<uint32_t> g_nextToken{1};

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
      token = g_nextToken++;
      if ((control_ = connectTo(port_)) < 0) return "cannot connect";
    }
    putU32(header, uint32_t(kControlHeader));
    header[4] = kControlKind;
    putU32(header + 5, token);
    if (!sendAll(control_, header, kControlHeader)) return "control header not sent";
    if (fresh) {
      if ((data_ = connectTo(port_)) < 0) return "cannot connect the data socket";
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
    putU32(keyData, uint32_t(kKeyData));
    if (RAND_bytes(keyData + 12, 32) != 1) return "no random key";
    putU32(out, uint32_t(kRsaBlock));
    if (!encryptKeyData(in + 8, keyData, out + 4)) return "the server's key does not encrypt";
    uint8_t plain[kHeaderPlain] = {};
    putU32(plain, uint32_t(kHeaderPlain));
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

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int serveMain(int port, const std::string& file, bool corruptDigest) {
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
  FloorServer server(fd, fileFd, corruptDigest);
  if (fd < 0 || !server.init() || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::fprintf(stderr, "floor server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  server.run();
  return 0;
}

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
          std::lock_guard<std::mutex> lock(problemMutex);
          if (result.problem.empty()) result.problem = problem;
        }
      }
    });
  }
  while (secondsSince(start) < seconds && !interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : threads) t.join();
  result.seconds = secondsSince(start);
  result.requests = requests;
  result.failures = failures;
  return result;
}

Result sporadic(int port, const std::string& expected, int count, uint32_t seed, int minGapMs, int maxGapMs,
                const std::atomic<bool>& interrupted) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> gapMs(minGapMs, maxGapMs);
  Result result;
  auto start = Clock::now();
  for (int i = 0; i < count && !interrupted && result.problem.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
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
    for (int i = 0; i < 16; ++i) {
      size_t out = 0;
      if (!rsaDecrypt(ctx.get(), block, plain, &out) || out != kKeyData) return 0;
    }
    ops += 16;
    used = threadCpuSeconds() - start;
  } while (used < cpuSeconds);
  return double(ops) / used;
}

}  // namespace wirefloor
