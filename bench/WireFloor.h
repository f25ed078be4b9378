// The protocol floor of the transfer benchmark: the least CPU a server of Corvane's wire
// can spend on one 4 KiB get. A minimal server (one thread, blocking sockets, raw
// OpenSSL) and its own client make exactly the shape of one Op_GetFile on the wire, as
// strace shows it between cvfile and CorvaneService:
//
//   client                                            server
//   connect control; header 135 bytes          ->
//                                              <-     status 4 + key frame 4 + 283 (291)
//   connect data; header 125 bytes             ->     (new conversation only)
//   key frame 4 + 256 (RSA PKCS#1 v1.5 of the
//   44-byte key data) + length 16 + header 112
//   (AES-256-CBC), one send (388)              ->     RSA private decryption, AES of 16 + 112
//                                              <-     init status 4
//                                              <-     data: size 8 + key frame 4 + 283 (295)
//   data key frame 4 + 256                     ->     RSA private decryption
//                                              <-     data: pread of 4 KiB, AES-256-CBC to
//                                                     4112, length 4 + SHA-1 20 (4136)
//                                              <-     status 4
//   answer 4                                   ->
//                                              <-     finish status 4
//   close (new conversation), or the next request's header on the same two sockets
//   (kept conversation)
//
// The serial server serves one request at a time from its first byte to its finish
// status (blocking receives, so each of the wire's turns is a sleep and a wake-up) and
// polls between requests for the next header or a new connection. The multiplexed one
// does the same work per request in the same order on each conversation, with every
// socket non-blocking in one epoll set: while one conversation waits for its client it
// serves another, and sleeps only when none can go on. Under a steady load from many
// clients it is the lower of the two (the least CPU a server of this wire can spend);
// for a lone request both sleep at each of the wire's turns. What it does not do, and
// Corvane's server must: find the vault, the document and the version (no file lookup,
// no lock, no index read: one file descriptor opened at start and one pread per
// request), check rights, log, keep time-outs beyond SO_RCVTIMEO, or run more than one
// conversation at once. Its RSA key is made at start, as the server's process key is;
// its decryption context is kept, as a conversation thread's is. The client checks every
// answer: the decrypted 4 KiB equal to the file and the SHA-1 equal to its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace wirefloor {

// The byte counts of one get on the wire (see above).
constexpr size_t kControlHeader = 135;
constexpr size_t kDataHeader = 125;
constexpr size_t kKeyBlob = 283;                                                  // the server's public key blob
constexpr size_t kRsaBlock = 256;                                                 // one RSA-2048 block
constexpr size_t kKeyData = 44;                                                   // key-data lead 12 + AES-256 key 32
constexpr size_t kLengthCipher = 16;                                              // the encrypted header's length
constexpr size_t kHeaderCipher = 112;                                             // the encrypted header
constexpr size_t kHeaderPlain = 100;                                              // its plain text
constexpr size_t kFileBytes = 4096;                                               // the document
constexpr size_t kFileCipher = 4112;                                              // its AES-256-CBC
constexpr size_t kDigest = 20;                                                    // SHA-1
constexpr size_t kServerKeySend = 4 + 4 + kKeyBlob;                               // 291
constexpr size_t kClientKeySend = 4 + kRsaBlock + kLengthCipher + kHeaderCipher;  // 388
constexpr size_t kDataKeySend = 8 + 4 + kKeyBlob;                                 // 295
constexpr size_t kDataKeyAnswer = 4 + kRsaBlock;                                  // 260
constexpr size_t kDataSend = kFileCipher + 4 + kDigest;                           // 4136
constexpr size_t kStatus = 4;

// The floor server's process: listens on 127.0.0.1:port, serves `file` (its first 4 KiB)
// until it is ended by a signal. corruptDigest: the fault of the rig's tests, a digest
// byte flipped in every answer. multiplexed: the same work on non-blocking sockets in
// one epoll set, serving whichever conversation can go on (see below). Returns the
// process's exit status.
int serveMain(int port, const std::string& file, bool corruptDigest, bool multiplexed);

struct Result {
  uint64_t requests = 0;
  uint64_t failures = 0;
  double seconds = 0;
  std::string problem;              // the first failure's
  std::vector<double> latenciesMs;  // sporadic only
};

// `clients` threads, each getting the document over and over for `seconds`: on a new
// conversation per request, or on one kept conversation (one control and one data
// socket) each. `expected` is the document's 4 KiB.
Result load(int port, const std::string& expected, int clients, double seconds, bool newConversation,
            const std::atomic<bool>& interrupted);

// `count` gets one at a time, each on a new conversation, after gaps of minGapMs to
// maxGapMs drawn from `seed` (std::mt19937, as the benchmark's sporadic case).
Result sporadic(int port, const std::string& expected, int count, uint32_t seed, int minGapMs, int maxGapMs,
                const std::atomic<bool>& interrupted);

// One get on a new conversation (connect, get, close): empty, or what went wrong. The
// benchmark's lone gets, which it interleaves with Corvane's own.
std::string getOnNewConversation(int port, const std::string& expected);

// RSA-2048 private-key operations per CPU-second of the calling thread: PKCS#1 v1.5
// decryptions of a 44-byte key data, as the wire's, with a kept context, for about
// `cpuSeconds` of the thread's CPU time. 0 if OpenSSL fails.
double rsaPrivateOpsPerCpuSecond(double cpuSeconds);

// A TCP connection to 127.0.0.1:port with TCP_NODELAY (and, when receiveTimeoutSeconds
// is above 0, that receive time-out); -1 when it cannot be made.
int connectLoopback(int port, int receiveTimeoutSeconds = 0);

}  // namespace wirefloor
