// Randomised kill campaign of the archive storage (a program, not a test).
//
// A child process stores new versions, compresses, decompresses, replaces and reads
// versions of a few documents through ArchiveStore (the first version of each document
// as a fetch from another server stores it: built beside its place and renamed in
// whole, ArchiveStore::BuildAside; it compresses the last three
// documents side by side, each on a thread of its own, as the compressor service does); the parent kills it with
// SIGKILL at a random moment, opens every document it touched again (which runs the recovery) and reads back every
// version the child reported as committed, comparing SHA-256 digests. The child reports a commit through a pipe only
// after EndOperation returned, and a replacement it is about to make before it starts (until the parent has seen which
// of the two contents the version holds, both are accepted).
//
//   kill_campaign [--kills N] [--seconds S] [--max-delay-ms M] [--seed X] [--dir PATH] [--keep]
//
// Runs until N kills (default 100) or S seconds have passed, whichever comes first.
// Prints the figures; the exit status is 0 when no committed version was lost or
// changed and nothing was left over.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveStore.h"
#include "platform/Files.h"

namespace {

constexpr int32_t kVersionsPerDocument = 12;  // then the child goes on with a new document
constexpr uint32_t kFirstDocument = 0x100;

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += hex[md[i] >> 4], out += hex[md[i] & 15];
  return out;
}

// Compressible content of a random length.
std::string content(std::mt19937_64& rng) {
  std::uniform_int_distribution<size_t> len(0, 400 * 1024);
  std::string words[] = {"part ", "model ", "drawing ", "rev ", "\n", "assembly ", "0123 "};
  std::string s;
  size_t n = len(rng);
  while (s.size() < n) s += words[rng() % 7];
  s.resize(n);
  return s;
}

// Expected state: document -> version -> digests the version may hold (one, or two while
// a replacement's outcome is unknown).
using Expected = std::map<uint32_t, std::map<int32_t, std::set<std::string>>>;

struct Figures {
  uint64_t kills = 0, stores = 0, builds = 0, compresses = 0, decompresses = 0, replaces = 0, childReads = 0;
  uint64_t checks = 0, lost = 0, changed = 0, leftovers = 0, childFailures = 0;
};

std::string readVersion(const std::string& root, uint32_t doc, int32_t v) {
  ArchiveStore s(root, doc, false, "");
  s.OpenVersion(v, 0, 5000, true);
  std::string data;
  char buf[65536];
  for (;;) {
    uint32_t n = s.ReadVersionData(buf, sizeof buf);
    if (n == 0) break;
    data.append(buf, n);
  }
  s.EndOperation();
  return data;
}

void report(int fd, const std::string& line) {
  // A line of at most PIPE_BUF bytes reaches the pipe whole or not at all.
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

// The child: works until it is killed. Exit status 2: it read a version whose digest
// differs from the committed one.
[[noreturn]] void child(const std::string& root, const std::string& scratch, Expected expected, uint64_t seed,
                        int out) {
  std::mt19937_64 rng(seed);
  for (;;) {
    uint32_t doc = expected.empty() ? kFirstDocument : expected.rbegin()->first;
    if (!expected.empty() && static_cast<int32_t>(expected[doc].size()) >= kVersionsPerDocument) ++doc;
    // The maintenance operations and reads take one of the last three documents.
    std::vector<uint32_t> recent;
    for (auto it = expected.rbegin(); it != expected.rend() && recent.size() < 3; ++it)
      if (!it->second.empty()) recent.push_back(it->first);
    const unsigned pick = rng() % 100;
    try {
      if (pick < 45 || recent.empty()) {
        const std::string data = content(rng);
        // A document not here yet is built beside its place, as a fetch builds it (one
        // that a killed child placed but did not report is stored into as usual).
        std::unique_ptr<ArchiveStore> store;
        struct stat st {};
        if (::stat(ArchiveStore::mzMakeFolderPath(root, doc).c_str(), &st) != 0) {
          report(out, "B " + std::to_string(doc));
          store = std::make_unique<ArchiveStore>(root, doc, ArchiveStore::BuildAside{}, "Model.prt");
        } else {
          store = std::make_unique<ArchiveStore>(root, doc, true, "Model.prt");
        }
        ArchiveStore& s = *store;
        const int32_t v = s.GetHeadVersion() + 1;
        s.PrepareNewVersion(v, 45000.0 + v, 0);
        s.WriteVersionData(data.data(), static_cast<uint32_t>(data.size()));
        s.StoreVersion();
        s.EndOperation();
        const std::string digest = sha256(data);
        report(out, "C " + std::to_string(doc) + " " + std::to_string(v) + " " + digest);
        expected[doc][v] = {digest};
        continue;
      }
      const uint32_t d = recent[rng() % recent.size()];
      auto& versions = expected[d];
      auto it = versions.begin();
      std::advance(it, rng() % versions.size());
      const int32_t v = it->first;
      if (pick < 60) {
        // The recent documents compressed side by side, each an operation of its own on
        // a thread of its own, as the compressor service runs them.
        std::vector<std::thread> threads;
        std::vector<int> failed(recent.size(), 0);
        for (size_t t = 0; t < recent.size(); ++t)
          threads.emplace_back([&, t] {
            try {
              ArchiveStore s(root, recent[t], false, "");
              s.Compress();
              s.EndOperation();
            } catch (const std::exception&) {
              failed[t] = 1;
            }
          });
        for (std::thread& thread : threads) thread.join();
        for (int f : failed)
          if (f) report(out, "F");
        report(out, "Z");
      } else if (pick < 70) {
        ArchiveStore s(root, d, false, "");
        s.DecompressVersion(v);
        s.EndOperation();
        report(out, "U");
      } else if (pick < 80) {
        const std::string data = content(rng);
        const std::string digest = sha256(data);
        const std::string source = scratch + "/replacement";
        if (plat::writeFileAtomic(source, data, 0644, plat::kTempBesideTarget, plat::FolderSync::kIgnoreFailure) != 0)
          ::_exit(4);
        int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        report(out, "I " + std::to_string(d) + " " + std::to_string(v) + " " + digest);
        ArchiveStore s(root, d, false, "");
        s.ReplaceVersionData(v, fd, data.size());
        s.EndOperation();
        ::close(fd);
        report(out, "C " + std::to_string(d) + " " + std::to_string(v) + " " + digest);
        it->second = {digest};
      } else {
        const std::string digest = sha256(readVersion(root, d, v));
        if (!it->second.count(digest)) ::_exit(2);
        it->second = {digest};
        report(out, "R");
      }
    } catch (const std::exception&) {
      report(out, "F");  // an operation that failed (none should)
    }
  }
}

// An entry of the root that is not a document folder (a build folder left over).
bool isStrayInRoot(const std::string& n) {
  return n.size() != 8 || n.find_first_not_of("0123456789abcdef") != std::string::npos;
}

bool isLeftover(const std::string& n) {
  return n.find(".deleted") != std::string::npos || n.find(".tmp") != std::string::npos ||
         n.find("__r") != std::string::npos || (n.size() == 9 && n.compare(0, 3, "ver") == 0);
}

// Counts the leftovers in a document folder.
void countLeftovers(const std::string& folder, Figures& f) {
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (isLeftover(e->d_name)) {
        ++f.leftovers;
        std::fprintf(stderr, "left over: %s%s\n", folder.c_str(), e->d_name);
      }
    }
    ::closedir(d);
  }
}

// Opens the document (the recovery runs), reads every committed version and compares.
// A version found lost or changed is counted once and no longer expected.
void verify(const std::string& root, uint32_t doc, std::map<int32_t, std::set<std::string>>& versions, Figures& f) {
  for (auto it = versions.begin(); it != versions.end();) {
    const int32_t v = it->first;
    ++f.checks;
    std::string got;
    try {
      got = sha256(readVersion(root, doc, v));
    } catch (const std::exception&) {
      ++f.lost;
      std::fprintf(stderr, "lost: document %08x version %d\n", doc, v);
      it = versions.erase(it);
      continue;
    }
    if (!it->second.count(got)) {
      ++f.changed;
      std::fprintf(stderr, "changed: document %08x version %d\n", doc, v);
      it = versions.erase(it);
      continue;
    }
    it->second = {got};
    ++it;
  }
  // Counted at every look: a leftover that stays is counted again.
  countLeftovers(ArchiveStore::mzMakeFolderPath(root, doc), f);
}

uint64_t folderBytes(const std::string& root) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::recursive_directory_iterator(root, ec))
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t kills = 100, seed = std::random_device{}();
  double seconds = 0, maxDelayMs = 60;
  std::string dir;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--kills")
      kills = std::stoull(next());
    else if (a == "--seconds")
      seconds = std::stod(next());
    else if (a == "--max-delay-ms")
      maxDelayMs = std::stod(next());
    else if (a == "--seed")
      seed = std::stoull(next());
    else if (a == "--dir")
      dir = next();
    else if (a == "--keep")
      keep = true;
    else {
      std::fprintf(stderr, "usage: %s [--kills N] [--seconds S] [--max-delay-ms M] [--seed X] [--dir PATH] [--keep]\n",
                   argv[0]);
      return 64;
    }
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kill_campaign.XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    dir = pattern;
  }
  const std::string root = dir + "/archive", scratch = dir + "/scratch";
  plat::makeDirs(root);
  plat::makeDirs(scratch);
  std::printf("kill campaign in %s, seed %" PRIu64 "\n", dir.c_str(), seed);
  std::fflush(stdout);

  std::mt19937_64 rng(seed);
  Expected expected;
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  while (f.kills < kills && (seconds <= 0 || elapsed() < seconds)) {
    int p[2];
    if (::pipe(p) != 0) return 1;
    const uint64_t childSeed = rng();
    pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      ::close(p[0]);
      child(root, scratch, expected, childSeed, p[1]);
    }
    ::close(p[1]);
    std::uniform_real_distribution<double> delay(0, maxDelayMs);
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(delay(rng)));
    ::kill(pid, SIGKILL);
    std::string records;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) records.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
      ++f.childFailures;
      std::fprintf(stderr, "child ended with status %d\n", status);
    } else {
      ++f.kills;
    }
    std::istringstream in(records);
    std::string line;
    std::set<uint32_t> touched, begun;
    while (std::getline(in, line)) {
      std::istringstream r(line);
      std::string kind, digest;
      uint32_t doc = 0;
      int32_t v = 0;
      r >> kind >> doc >> v >> digest;
      if (kind == "C") {
        if (expected[doc].count(v))
          ++f.replaces;
        else
          ++f.stores;
        expected[doc][v] = {digest};
      } else if (kind == "B") {
        ++f.builds;
        begun.insert(doc);
      } else if (kind == "I") {
        expected[doc][v].insert(digest);
      } else if (kind == "Z") {
        ++f.compresses;
      } else if (kind == "U") {
        ++f.decompresses;
      } else if (kind == "R") {
        ++f.childReads;
      } else if (kind == "F") {
        ++f.childFailures;
      }
    }
    // The documents the child can have touched, and every one now and then.
    const bool all = f.kills % 100 == 0 || f.kills >= kills;
    int recent = 0;
    for (auto it = expected.rbegin(); it != expected.rend(); ++it, ++recent)
      if (all || recent < 4) verify(root, it->first, it->second, f);
    // A document whose build the kill cut is opened too: the open removes its build
    // folder (or finds it placed whole, unreported).
    for (uint32_t doc : begun) {
      if (expected.count(doc) && !expected[doc].empty()) continue;
      try {
        ArchiveStore s(root, doc, false, "");
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): absent is one of the outcomes
      }
    }
    if (f.kills % 100 == 0) {
      std::printf("%" PRIu64 " kills, %" PRIu64 " versions stored, %" PRIu64 " lost, %" PRIu64 " changed, %.0f s\n",
                  f.kills, f.stores, f.lost, f.changed, elapsed());
      std::fflush(stdout);
    }
  }
  for (auto& [doc, versions] : expected) verify(root, doc, versions, f);
  // Every folder of the root, also those of documents with no reported version: opened
  // (the recovery runs) and searched for leftovers.
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (isStrayInRoot(name)) {
      ++f.leftovers;
      std::fprintf(stderr, "left over: %s\n", e.path().c_str());
      continue;
    }
    uint32_t doc = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 16));
    if (expected.count(doc)) continue;
    try {
      ArchiveStore s(root, doc, false, "");
    } catch (const std::exception&) {
      // Opening only runs the recovery; a store that cannot open is counted as leftovers below.
    }
    countLeftovers(e.path().string() + "/", f);
  }
  uint64_t committed = 0;
  for (auto& [doc, versions] : expected) committed += versions.size();
  committed += f.lost + f.changed;  // no longer expected once found
  std::printf("kills %" PRIu64 " in %.0f s; documents %zu (built beside their place %" PRIu64
              "), committed versions %" PRIu64 " (stores %" PRIu64 ", replacements %" PRIu64
              "), compress passes %" PRIu64 ", decompressions %" PRIu64 ", reads checked by the child %" PRIu64
              "\n"
              "version reads checked after kills %" PRIu64 ": lost %" PRIu64 ", changed %" PRIu64 "; leftovers %" PRIu64
              "; failed operations or child errors %" PRIu64 "; archive bytes %" PRIu64 "\n",
              f.kills, elapsed(), expected.size(), f.builds, committed, f.stores, f.replaces, f.compresses,
              f.decompresses, f.childReads, f.checks, f.lost, f.changed, f.leftovers, f.childFailures,
              folderBytes(root));
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return f.lost == 0 && f.changed == 0 && f.leftovers == 0 && f.childFailures == 0 ? 0 : 1;
}
