// The replication benchmark, in one run on loopback: a client reads from server A
// (127.0.0.2) versions that only server B (127.0.0.3) holds, so A fetches each from B
// (its file protocol, encryption and checksums on), keeps it and serves it; next to the
// anchors the goals are stated against, between the same two addresses:
//
//   fetch      1 GiB (one version) and 1,000 versions of 64 KiB, read through A by
//              --clients client threads (the big one by one), each checked byte-equal;
//   direct     the same reads made of B directly (Op_GetFile of a version B holds):
//              the single-transfer rate the fetch is to reach;
//   scp        a throwaway sshd on 127.0.0.3 (own host and client keys, the current
//              user) and scp, bound to 127.0.0.2, of the same 1 GiB file and of the
//              folder of the 1,000 files (one scp -r);
//   durable    cp --reflink=never + sync of the 1 GiB file on A's file system (context:
//              how fast that disk makes the same bytes durable in one go).
//
// A and B are this build's CorvaneService, processes of their own with their own state
// roots, sharing one vault database on a throwaway PostgreSQL cluster, with the link
// A->B; the versions are added to B with the client library and entered in the vault
// database as the vault's client program would.
//
//   replication_bench [--size-mib N] [--files N] [--file-kib N] [--clients N] [--rounds N] [--smoke]
//
// Runs --rounds rounds (3): each adds the versions to B anew (other file ids and UIDs,
// the same bytes) and reads them of B directly and through A, the big version's pair and
// the small ones' pair rotated from round to round (a fetch always right after its
// direct read), each row after a sync (untimed). Prints per round MiB/s and files/s
// with the CPU seconds A, the vault database's PostgreSQL (its server process and its
// connections' processes), B and the clients used for each row, and the ratios fetch
// against direct (goals: >= 0.8 for the big version, >= 0.4 for the small ones, in every
// round), each with the cores the fetch would need at its goal (its row's CPU seconds
// over the time the goal gives it, beside the cores this program may use), and against
// the durable write; then their medians and ranges, and the fetch against scp. CV_BENCH_DIR chooses the parent
// of the temp folder. A missing sshd or scp skips that anchor with a message. Everything started is stopped and the
// folders removed; the exit status is non-zero when a measurement failed. --smoke: 8 MiB and 20 files of 64 KiB in two
// rounds, to check that the rig works.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FileClient.h"
#include "PeerServer.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Child.h"
#include "platform/testing/Commands.h"
#include "platform/testing/Network.h"
#include "platform/testing/PostgresCluster.h"
#include "platform/testing/TempDir.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using plat::testing::shellQuoted;

namespace {

constexpr const char* kVault = "R";
constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr double kDate = 46000.5;

double secondsSince(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::string currentUser() {
  if (passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return "root";
}

// Incompressible bytes, made fast (xoshiro256** seeded from getrandom).
void writeRandomFile(const fs::path& path, uint64_t bytes) {
  uint64_t s[4];
  if (::getrandom(s, sizeof s, 0) != sizeof s) throw std::runtime_error("getrandom");
  auto next = [&s] {
    const uint64_t result = ((s[1] * 5) << 7 | (s[1] * 5) >> 57) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = s[3] << 45 | s[3] >> 19;
    return result;
  };
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> block(1 << 14);
  for (uint64_t done = 0; done < bytes;) {
    for (uint64_t& w : block) w = next();
    const uint64_t n = std::min<uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// FNV-1a over 8-byte words (the tail byte by byte) of a file or of bytes as they come,
// whatever the pieces: the byte-equal check. Words, not bytes, so that the check costs
// the reading client a fraction of a core and does not bound the reads it times.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  uint8_t part[8] = {};
  size_t parted = 0;
  void mix(uint64_t w) { h = (h ^ w) * 1099511628211ull; }
  void add(const uint8_t* p, size_t n) {
    while (n > 0 && parted > 0) {
      part[parted++] = *p++;
      --n;
      if (parted == 8) {
        mix(word(part));
        parted = 0;
      }
    }
    for (; n >= 8; p += 8, n -= 8) mix(word(p));
    for (; n > 0; --n) part[parted++] = *p++;
  }
  uint64_t value() const {
    Digest end = *this;
    for (size_t i = 0; i < parted; ++i) end.h = (end.h ^ part[i]) * 1099511628211ull;
    return end.h;
  }
  static uint64_t word(const uint8_t* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
  }
};
uint64_t digestOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  Digest d;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    d.add(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  return d.value();
}

bool portOpen(const char* address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

struct Shape {
  uint64_t bigBytes = 1ull << 30;
  int files = 1000;
  uint64_t fileBytes = 64 << 10;
  int clients = 8;
  int rounds = 3;
};

struct Item {
  int32_t fileId;
  int64_t uid;
  fs::path source;
  uint64_t bytes;
  uint64_t digest;
};

class Rig {
 public:
  explicit Rig(const fs::path& dir) : dir_(dir) {}

  bool start(std::string& problem) {
    if (!cluster_.start()) {
      problem = "PostgreSQL: " + cluster_.log();
      return false;
    }
    cluster_.createUserAndDatabase("bench_user", "bench-pass", "bench_db");
    const std::string pw = (dir_ / "pw").string();
    if (plat::writeFileAtomic(pw, "bench-pass", 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) != 0) {
      problem = "cannot write " + pw;
      return false;
    }
    for (const char* address : {kB, kA}) {
      peertest::PeerSettings s;
      s.vault = kVault;
      s.serverName = address;
      s.databaseServer = "127.0.0.1:" + std::to_string(cluster_.port());
      s.databaseName = "bench_db";
      s.sqlUser = "bench_user";
      s.sqlPasswordFile = pw;
      s.replicate = true;
      auto server = std::make_unique<peertest::PeerServer>(s);
      if (!server->start()) {
        problem = std::string(address) + ": " + server->failure();
        return false;
      }
      (address == std::string(kA) ? a_ : b_) = std::move(server);
    }
    sql(peertest::portRow(kA, a_->port()) + peertest::portRow(kB, b_->port()) + peertest::linkRow(kA, kB, 1));
    return true;
  }

  std::string sql(const std::string& text) { return cluster_.psql("bench_db", text); }
  pid_t pid(const char* address) const { return (address == std::string(kA) ? a_ : b_)->pid(); }
  // The vault database's server process (its connections' processes are its children).
  pid_t databasePid() const { return cluster_.serverPid(); }
  // A folder in A's state root: on the file system where A keeps what it fetches.
  fs::path aFolder(const char* name) const { return fs::path(a_->root()) / name; }

  cvclient::ClientOptions options(const char* address) const {
    cvclient::ClientOptions o;
    o.host = address;
    o.port = address == std::string(kA) ? a_->port() : b_->port();
    o.timeoutSeconds = 600;
    o.replicatedVault = true;
    return o;
  }
  static cvclient::FileRequest request(const Item& item) {
    cvclient::FileRequest r;
    r.vault = kVault;
    r.fileId = item.fileId;
    r.archiveType = 0;
    r.fileName = "part.bin";
    r.dateStamp = kDate;
    r.revision = 1;
    r.versionUid = item.uid;
    return r;
  }

  // Adds the versions to B and enters them in the vault database as B's; a first read on
  // B records each UID there.
  bool addToB(const std::vector<Item>& items, std::string& problem) {
    std::string rows;
    for (const Item& item : items) {
      cvclient::FileClient add(options(kB));
      cvclient::FileRequest r = request(item);
      r.revision = 0;
      r.versionUid = 0;
      if (add.AddFile(r, cvclient::LocalSource{-1, item.source.string(), -1}) != S_OK) {
        problem = "adding file " + std::to_string(item.fileId) + " to B: " + add.last().text;
        return false;
      }
      rows +=
          "(" + std::to_string(item.fileId) + "," + std::to_string(item.uid) + "," + std::to_string(item.bytes) + "),";
    }
    rows.pop_back();
    sql("CREATE TEMP TABLE added (id int, uid bigint, size bigint);\nINSERT INTO added VALUES " + rows +
        ";\nINSERT INTO cv_items (item_id, item_type, latest_version) SELECT id, 1, 1 FROM added;\n"
        "INSERT INTO cv_versions (item_id, item_type, version, version_uid, file_size) SELECT id, 1, 1, uid, size "
        "FROM added;\nINSERT INTO cv_holdings (item_id, item_type, version, server_id, backup) SELECT id, 1, 1, "
        "server_id, 0 FROM added, cv_servers WHERE name = '" +
        std::string(kB) + "';");
    for (const Item& item : items) {
      cvclient::FileClient read(options(kB));
      if (read.GetFileInto(request(item), [](const uint8_t*, size_t) { return S_OK; }) != S_OK) {
        problem = "first read on B of file " + std::to_string(item.fileId) + ": " + read.last().text;
        return false;
      }
    }
    return true;
  }

  // Reads the items from the server by `clients` threads, each checked against its
  // digest; the seconds, or none with `problem` set.
  std::optional<double> read(const char* address, const std::vector<Item>& items, int clients, std::string& problem) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failure;
    std::mutex failureLock;
    const auto start = SteadyClock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
      threads.emplace_back([&] {
        for (size_t i; !failed && (i = next++) < items.size();) {
          cvclient::FileClient client(options(address));
          Digest d;
          const HRESULT hr = client.GetFileInto(request(items[i]), [&](const uint8_t* p, size_t n) {
            d.add(p, n);
            return S_OK;
          });
          if (hr != S_OK || d.value() != items[i].digest) {
            std::lock_guard hold(failureLock);
            failure = "file " + std::to_string(items[i].fileId) + " from " + address + ": " +
                      (hr != S_OK ? client.last().text : std::string("bytes differ"));
            failed = true;
          }
        }
      });
    for (std::thread& t : threads) t.join();
    if (failed) {
      problem = failure;
      return std::nullopt;
    }
    return secondsSince(start);
  }

  std::string events(const char* address) {
    std::string out;
    plat::testing::run(shellQuoted(std::string(CV_BIN_DIR) + "/cvevents") + " --root " +
                           shellQuoted((address == std::string(kA) ? a_ : b_)->root()) + " --last 20 2>&1",
                       &out);
    return out;
  }

 private:
  fs::path dir_;
  plat::testing::PostgresCluster cluster_;
  std::unique_ptr<peertest::PeerServer> a_, b_;
};

// scp through a throwaway sshd on B's address, the client bound to A's: the seconds of
// each copy, or none with the reason.
class Scp {
 public:
  explicit Scp(const fs::path& dir) : dir_(dir / "ssh") {}
  ~Scp() {
    if (started_) {
      sshd_.Signal(SIGTERM);
      sshd_.Wait(10000);
    }
  }

  bool start(std::string& problem) {
    const std::string sshd = plat::testing::firstExistingPath({"/usr/sbin/sshd", "/usr/bin/sshd", "/sbin/sshd"});
    scp_ = plat::testing::firstExistingPath({"/usr/bin/scp", "/bin/scp"});
    const std::string keygen = plat::testing::firstExistingPath({"/usr/bin/ssh-keygen", "/bin/ssh-keygen"});
    if (sshd.empty() || scp_.empty() || keygen.empty()) {
      problem = "skipped: sshd, scp or ssh-keygen missing (openssh-server, openssh-client)";
      return false;
    }
    fs::create_directories(dir_);
    for (const char* key : {"host_key", "client_key"})
      if (plat::testing::run(shellQuoted(keygen) + " -q -t ed25519 -N '' -f " + shellQuoted((dir_ / key).string()) +
                             " 2>&1") != 0) {
        problem = "ssh-keygen failed";
        return false;
      }
    fs::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys");
    ensureRunDir();
    port_ = plat::testing::freePort();
    std::ofstream(dir_ / "sshd_config")
        << "Port " << port_ << "\nListenAddress " << kB << "\nHostKey " << (dir_ / "host_key").string() << "\nPidFile "
        << (dir_ / "sshd.pid").string() << "\nAuthorizedKeysFile " << (dir_ / "authorized_keys").string()
        << "\nUsePAM no\nStrictModes no\nPubkeyAuthentication yes\nSubsystem sftp internal-sftp\n"
           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
           "PermitRootLogin prohibit-password\nAllowUsers "
        << currentUser() << "\nLogLevel ERROR\n";
    started_ = sshd_.Start(sshd, {"-D", "-e", "-f", (dir_ / "sshd_config").string()}, {}, (dir_ / "sshd.out").string(),
                           (dir_ / "sshd.err").string());
    const auto begin = SteadyClock::now();
    while (started_ && !portOpen(kB, static_cast<uint16_t>(port_)) && secondsSince(begin) < 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!started_ || !portOpen(kB, static_cast<uint16_t>(port_))) {
      problem = "sshd did not start";
      return false;
    }
    return true;
  }

  // What the last failed copy and sshd said.
  const std::string& output() const { return output_; }
  // Copies `remote` (on B, a file or with `recursive` a folder) to `local`.
  std::optional<double> copy(const fs::path& remote, const fs::path& local, bool recursive) {
    ensureRunDir();  // another run on the machine may have removed it meanwhile
    const auto start = SteadyClock::now();
    const int rc = plat::testing::run(
        shellQuoted(scp_) + " -q" + (recursive ? " -r" : "") + " -P " + std::to_string(port_) + " -i " +
            shellQuoted((dir_ / "client_key").string()) +
            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR"
            " -o BindAddress=" +
            kA + " " + shellQuoted(currentUser() + "@" + kB + ":" + remote.string()) + " " +
            shellQuoted(local.string()) + " 2>&1",
        &output_);
    if (rc != 0) {
      std::string err;
      for (const char* name : {"sshd.err", "sshd.out"}) {
        std::ifstream in(dir_ / name);
        err += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      output_ += err;
      return std::nullopt;
    }
    return secondsSince(start);
  }

 private:
  void ensureRunDir() { benchsupport::ensureSshdRunDir(); }

  fs::path dir_;
  std::string scp_;
  std::string output_;
  int port_ = 0;
  plat::testing::Child sshd_;
  bool started_ = false;
};

// The goals: a fetch through A at this share of the direct read's rate, in every round.
constexpr double kBigGoal = 0.8;
constexpr double kSmallGoal = 0.4;

int failures = 0;
void figure(const char* name, double value, const char* unit, const std::string& note = {}) {
  std::printf("%-28s %10.2f %-8s %s\n", name, value, unit, note.c_str());
  std::fflush(stdout);
}
std::string goalText(double goal) {
  char text[32];
  std::snprintf(text, sizeof text, "goal >= %.1f", goal);
  return text;
}
void failed(const char* name, const std::string& why) {
  std::printf("%-28s %s\n", name, why.c_str());
  std::fflush(stdout);
  ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  Shape shape;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> long { return i + 1 < argc ? std::strtol(argv[++i], nullptr, 10) : 0; };
    if (a == "--size-mib")
      shape.bigBytes = static_cast<uint64_t>(value()) << 20;
    else if (a == "--files")
      shape.files = static_cast<int>(value());
    else if (a == "--file-kib")
      shape.fileBytes = static_cast<uint64_t>(value()) << 10;
    else if (a == "--clients")
      shape.clients = static_cast<int>(value());
    else if (a == "--rounds")
      shape.rounds = static_cast<int>(value());
    else if (a == "--smoke")
      shape.bigBytes = 8 << 20, shape.files = 20, shape.rounds = 2;
    else {
      std::fprintf(stderr,
                   "usage: replication_bench [--size-mib N] [--files N] [--file-kib N] [--clients N] [--rounds N] "
                   "[--smoke]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (shape.bigBytes == 0 || shape.files <= 0 || shape.fileBytes == 0 || shape.clients <= 0 || shape.rounds <= 0) {
    std::fprintf(stderr, "replication_bench: sizes and counts must be positive\n");
    return 2;
  }
  std::string parent = "/tmp";
  if (const char* d = std::getenv("CV_BENCH_DIR"); d && *d)
    parent = d;
  else if (const char* t = std::getenv("TMPDIR"); t && *t)
    parent = t;
  std::string templ = parent + "/corvane-replication-bench.XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::fprintf(stderr, "replication_bench: cannot make a folder in %s\n", parent.c_str());
    return 1;
  }
  const fs::path dir = templ;
  benchsupport::printLoadAverage("start");
  int status = 0;
  {
    // The data: one big file and the small ones, in a folder of their own (scp -r copies it).
    std::vector<Item> big{{1, 7000001, dir / "big.bin", shape.bigBytes, 0}};
    std::vector<Item> small;
    fs::create_directories(dir / "small");
    writeRandomFile(big[0].source, shape.bigBytes);
    big[0].digest = digestOf(big[0].source);
    for (int i = 0; i < shape.files; ++i) {
      Item item{1001 + i, 7001001 + i, dir / "small" / ("f" + std::to_string(i) + ".bin"), shape.fileBytes, 0};
      writeRandomFile(item.source, shape.fileBytes);
      item.digest = digestOf(item.source);
      small.push_back(item);
    }
    const double bigMib = double(shape.bigBytes) / double(1 << 20);
    std::printf("replication_bench: %.0f MiB, %d files of %llu KiB, %d clients, %d rounds, in %s\n", bigMib,
                shape.files, static_cast<unsigned long long>(shape.fileBytes >> 10), shape.clients, shape.rounds,
                dir.c_str());

    Rig rig(dir);
    std::string problem;
    if (!rig.start(problem)) {
      failed("rig", problem);
    } else {
      // Each round adds the versions to B anew (other file ids and UIDs, the same bytes)
      // and reads them of B directly and through A, the big one and the small ones, the
      // rows interleaved and rotated from round to round. Beside each row the CPU seconds
      // that A and B used in it (their CPU-time clocks, every thread's), and PostgreSQL's.
      // What a fetch at its goal would ask of the machine: the CPU seconds its row spent
      // (A, PostgreSQL, B and the clients), over the time the goal gives it, beside the cores this
      // program may run on (its affinity, which the servers inherit). Above them, the goal
      // cannot be met on this machine with the work the fetch does now.
      const int cores = static_cast<int>(plat::usableCores());
      const auto coresAtGoal = [&](const char* what, double cpu, double goalSeconds) {
        char note[96];
        std::snprintf(note, sizeof note, "CPU s %.2f over the goal's %.3f s; %d cores usable", cpu, goalSeconds, cores);
        figure((std::string("fetch cores at goal ") + what).c_str(), cpu / goalSeconds, "cores", note);
      };
      std::vector<double> ratioBig, ratioSmall, directBigRate, directSmallRate, fetchBigRate, fetchSmallRate,
          durableBigRate;
      for (int round = 0; round < shape.rounds && failures == 0; ++round) {
        std::vector<Item> roundBig = big, roundSmall = small;
        const int32_t idShift = round * 100000;
        for (Item& item : roundBig) item.fileId += idShift, item.uid += idShift;
        for (Item& item : roundSmall) item.fileId += idShift, item.uid += idShift;
        if (!rig.addToB(roundBig, problem) || !rig.addToB(roundSmall, problem)) {
          failed("rig", problem);
          break;
        }
        std::printf("round %d:\n", round + 1);
        struct Row {
          const char* name;
          const char* address;
          const std::vector<Item>* items;
          int clients;
          std::optional<double> seconds;
          double cpu = 0;  // A's, PostgreSQL's, B's and the clients' CPU seconds in the row
        };
        Row rows[] = {{"direct.getfile_1gib", kB, &roundBig, 1, {}},
                      {"fetch.via_a_1gib", kA, &roundBig, 1, {}},
                      {"direct.getfile_small", kB, &roundSmall, shape.clients, {}},
                      {"fetch.via_a_small", kA, &roundSmall, shape.clients, {}}};
        // Rotated by pairs: a fetch always follows its direct read (which leaves B's
        // copy in its page cache for both alike).
        for (size_t pair : benchsupport::roundOrder(2, static_cast<size_t>(round))) {
          for (Row* row : {&rows[2 * pair], &rows[2 * pair + 1]}) {
            ::sync();  // untimed: the writes of the row before are not this row's
            const pid_t database = rig.databasePid();
            const double a0 = benchsupport::cpuClockSeconds(rig.pid(kA)),
                         b0 = benchsupport::cpuClockSeconds(rig.pid(kB)), c0 = benchsupport::cpuClockSeconds(0),
                         d0 = benchsupport::processFamilyCpuSeconds(database);
            row->seconds = rig.read(row->address, *row->items, row->clients, problem);
            const double aCpu = benchsupport::cpuClockSeconds(rig.pid(kA)) - a0,
                         bCpu = benchsupport::cpuClockSeconds(rig.pid(kB)) - b0,
                         clientCpu = benchsupport::cpuClockSeconds(0) - c0,
                         dbCpu = d0 < 0 ? 0 : std::max(0.0, benchsupport::processFamilyCpuSeconds(database) - d0);
            // PostgreSQL's share is the vault database's work for the row (the fetch
            // records every version it keeps), counted with A's.
            row->cpu = aCpu + bCpu + clientCpu + dbCpu;
            if (!row->seconds) {
              failed(row->name,
                     problem + (std::string(row->address) == kA ? "\nA:\n" + rig.events(kA) : std::string()));
              continue;
            }
            char note[160];
            const bool whole = row->items == &roundBig;
            std::snprintf(note, sizeof note, "%s; CPU s: A %.2f, PostgreSQL %.2f, B %.2f, clients %.2f",
                          whole ? "one transfer" : "", aCpu, dbCpu, bCpu, clientCpu);
            if (whole)
              figure(row->name, bigMib / *row->seconds, "MiB/s", note);
            else
              figure(row->name, shape.files / *row->seconds, "files/s", note);
          }
        }
        // A's disk (context): the fetched version is written there and made durable before
        // its last piece reaches the client; cp + sync makes the same bytes durable on that
        // file system in one go (the fetch flushes ahead while it receives).
        {
          const fs::path folder = rig.aFolder("durable-anchor");
          fs::create_directories(folder);
          ::sync();
          const std::optional<double> seconds =
              benchsupport::durableCopySeconds(big[0].source.string(), (folder / "big.copy").string(), problem);
          if (seconds && digestOf(folder / "big.copy") == big[0].digest) {
            durableBigRate.push_back(bigMib / *seconds);
            figure("disk.durable_1gib", durableBigRate.back(), "MiB/s", "cp + sync on A's file system (context)");
          } else {
            failed("disk.durable_1gib", seconds ? "the copy differs from the file" : problem);
          }
          std::error_code ec;
          fs::remove_all(folder, ec);
        }
        if (rows[0].seconds && rows[1].seconds) {
          ratioBig.push_back(*rows[0].seconds / *rows[1].seconds);
          directBigRate.push_back(bigMib / *rows[0].seconds);
          fetchBigRate.push_back(bigMib / *rows[1].seconds);
          figure("fetch/direct 1gib", ratioBig.back(), "x", goalText(kBigGoal));
          coresAtGoal("1gib", rows[1].cpu, *rows[0].seconds / kBigGoal);
          if (!durableBigRate.empty())
            figure("fetch/durable write 1gib", fetchBigRate.back() / durableBigRate.back(), "x", "(context)");
        }
        if (rows[2].seconds && rows[3].seconds) {
          ratioSmall.push_back(*rows[2].seconds / *rows[3].seconds);
          directSmallRate.push_back(shape.files / *rows[2].seconds);
          fetchSmallRate.push_back(shape.files / *rows[3].seconds);
          figure("fetch/direct small", ratioSmall.back(), "x", goalText(kSmallGoal));
          coresAtGoal("small", rows[3].cpu, *rows[2].seconds / kSmallGoal);
        }
      }

      Scp scp(dir);
      double scpBig = 0, scpSmall = 0;  // seconds; 0: not measured
      if (!scp.start(problem)) {
        std::printf("%-28s %s\n", "scp", problem.c_str());
      } else {
        const std::optional<double> copied = scp.copy(big[0].source, dir / "scp-big.bin", false);
        if (copied && digestOf(dir / "scp-big.bin") == big[0].digest) {
          scpBig = *copied;
          figure("scp.1gib", bigMib / scpBig, "MiB/s");
        } else {
          failed("scp.1gib", "scp failed or the copy differs: " + scp.output());
        }
        const std::optional<double> folder = scp.copy(dir / "small", dir / "scp-small", true);
        if (folder) {
          scpSmall = *folder;
          figure("scp.small", shape.files / scpSmall, "files/s", "one scp -r of the folder");
        } else {
          failed("scp.small", "scp -r failed: " + scp.output());
        }
      }
      const auto range = [](const std::vector<double>& v) {
        if (v.empty()) return std::string();
        char text[64];
        std::snprintf(text, sizeof text, "rounds %.2f-%.2f", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
      };
      std::printf("medians of %zu rounds:\n", ratioBig.size());
      using benchsupport::median;
      if (!ratioBig.empty()) {
        figure("direct.getfile_1gib", median(directBigRate), "MiB/s");
        figure("fetch.via_a_1gib", median(fetchBigRate), "MiB/s");
        figure("fetch/direct 1gib", median(ratioBig), "x", goalText(kBigGoal) + " in every round; " + range(ratioBig));
        if (!durableBigRate.empty()) {
          figure("disk.durable_1gib", median(durableBigRate), "MiB/s");
          figure("fetch/durable write 1gib", median(fetchBigRate) / median(durableBigRate), "x", "(context)");
        }
      }
      if (!ratioSmall.empty()) {
        figure("direct.getfile_small", median(directSmallRate), "files/s");
        figure("fetch.via_a_small", median(fetchSmallRate), "files/s");
        figure("fetch/direct small", median(ratioSmall), "x",
               goalText(kSmallGoal) + " in every round; " + range(ratioSmall));
      }
      if (!fetchBigRate.empty() && scpBig > 0) figure("fetch/scp 1gib", median(fetchBigRate) / (bigMib / scpBig), "x");
      if (!fetchSmallRate.empty() && scpSmall > 0)
        figure("fetch/scp small", median(fetchSmallRate) / (shape.files / scpSmall), "x");
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  benchsupport::printLoadAverage("end");
  if (failures) status = 1;
  return status;
}
