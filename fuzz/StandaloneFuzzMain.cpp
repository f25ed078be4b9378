// The driver of the fuzz targets in the ordinary build (without libFuzzer). It takes the
// arguments that the tests and scripts give libFuzzer:
//
//   target [-max_total_time=S] [-runs=N] [-seed=N] [-max_len=N] [-artifact_prefix=P]
//          [other -flag=value, ignored] corpus-folder-or-file...
//
// It first runs every corpus file once (folders are read recursively). Then, when a
// time limit or a run count is given, it feeds mutations of the corpus entries (bit and
// byte changes, inserted and erased bytes, truncations, interesting integers, splices
// of two entries) until the time is up or the runs are done. The mutations come from
// a seeded generator and the seed is printed, so `-seed=N` repeats a run exactly.
// Without a time limit or a run count it runs the corpus once and stops (libFuzzer
// would go on for ever on a folder).
//
// There is no coverage feedback: this keeps the targets building and catches a crash on
// a seed or on a near neighbour of one. Real fuzzing is `scripts/fuzz.sh`.
//
// A crash (a fatal signal, an uncaught exception) writes the input to
// "<artifact_prefix>crash-<hash>" and prints the seed and the run number.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// What the crash handler writes out; set before every run of the target.
const uint8_t* gCurrentData = nullptr;
size_t gCurrentSize = 0;
const char* gCurrentName = "";
char gCrashPath[4096] = "crash";
uint64_t gSeed = 0;
uint64_t gRun = 0;

void writeAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return;
    c += w;
    n -= static_cast<size_t>(w);
  }
}

void writeText(const char* text) { writeAll(2, text, std::strlen(text)); }

// Formats an unsigned number without the C library (async-signal-safe).
void writeNumber(uint64_t v) {
  char buffer[24];
  size_t at = sizeof buffer;
  do {
    buffer[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  writeAll(2, buffer + at, sizeof buffer - at);
}

// Only async-signal-safe calls: the path was prepared with the input's hash.
void onCrash(int sig) {
  writeText("\n==standalone fuzz driver== fatal signal ");
  writeNumber(static_cast<uint64_t>(sig));
  writeText(" on input ");
  writeText(gCurrentName);
  writeText(" (seed ");
  writeNumber(gSeed);
  writeText(", run ");
  writeNumber(gRun);
  writeText(")\n");
  int fd = ::open(gCrashPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    writeAll(fd, gCurrentData, gCurrentSize);
    ::close(fd);
    writeText("input written to ");
    writeText(gCrashPath);
    writeText("\n");
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installCrashHandlers() {
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = onCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER | SA_RESETHAND;
    ::sigaction(sig, &sa, nullptr);
  }
}

// FNV-1a, as a short name for a crashing input.
uint64_t hashOf(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

std::string artifactPrefix;

void runOne(const Bytes& input, const char* name) {
  // A copy of exactly the input's size, so reads past its end are caught by tools.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() ? input.size() : 1]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  gCurrentData = copy.get();
  gCurrentSize = input.size();
  gCurrentName = name;
  char hash[32];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hashOf(copy.get(), input.size())));
  std::snprintf(gCrashPath, sizeof gCrashPath, "%scrash-%s", artifactPrefix.c_str(), hash);
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  ++gRun;
}

bool readFile(const std::filesystem::path& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Little-endian values that sit at the edges of length and count checks.
const uint32_t kInteresting[] = {0u,          1u,          2u,          0x7Fu,       0x80u,       0xFFu,
                                 0x100u,      0x7FFFu,     0x8000u,     0xFFFFu,     0x10000u,    0x7FFFFFFFu,
                                 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x01000000u, 0x00FFFFFFu, 16u};

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen) : rng_(seed), maxLen_(maxLen) {}

  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // One to four edits of `data`; `other` is a second corpus entry for splices.
  void mutate(Bytes& data, const Bytes& other) {
    const size_t edits = 1 + below(4);
    for (size_t e = 0; e < edits; ++e) edit(data, other);
    if (data.size() > maxLen_) data.resize(maxLen_);
  }

 private:
  void edit(Bytes& d, const Bytes& other) {
    switch (below(9)) {
      case 0:  // flip one bit
        if (!d.empty()) d[below(d.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // set one byte
        if (!d.empty()) d[below(d.size())] = static_cast<uint8_t>(below(256));
        break;
      case 2: {  // insert a few random bytes
        size_t at = below(d.size() + 1);
        size_t n = 1 + below(8);
        for (size_t i = 0; i < n; ++i)
          d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(below(256)));
        break;
      }
      case 3: {  // erase a range
        if (d.empty()) break;
        size_t at = below(d.size());
        size_t n = 1 + below(std::min<size_t>(d.size() - at, 16));
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 4:  // truncate
        d.resize(below(d.size() + 1));
        break;
      case 5: {  // overwrite with an interesting 1, 2 or 4 byte value
        if (d.empty()) break;
        uint32_t v = kInteresting[below(std::size(kInteresting))];
        size_t width = size_t{1} << below(3);
        size_t at = below(d.size());
        for (size_t i = 0; i < width && at + i < d.size(); ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
        break;
      }
      case 6: {  // add or subtract a little from a byte
        if (d.empty()) break;
        size_t at = below(d.size());
        d[at] = static_cast<uint8_t>(d[at] + static_cast<uint8_t>(below(33)) - 16);
        break;
      }
      case 7: {  // duplicate a range of the input in place
        if (d.empty()) break;
        size_t at = below(d.size());
        size_t n = 1 + below(std::min<size_t>(d.size() - at, 64));
        Bytes part(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + n));
        size_t to = below(d.size() + 1);
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(to), part.begin(), part.end());
        break;
      }
      default: {  // splice: a head of this entry and a tail of the other
        size_t cut = below(d.size() + 1);
        size_t from = below(other.size() + 1);
        d.resize(cut);
        d.insert(d.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
};

bool numberArgument(const std::string& arg, const char* flag, uint64_t& value) {
  const std::string prefix = std::string("-") + flag + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = std::strtoull(arg.c_str() + prefix.size(), nullptr, 10);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  uint64_t maxTotalTime = 0, runs = 0, seed = 0, maxLen = 0;
  bool haveTime = false, haveRuns = false, haveSeed = false;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    uint64_t v = 0;
    if (numberArgument(arg, "max_total_time", v)) {
      maxTotalTime = v;
      haveTime = true;
    } else if (numberArgument(arg, "runs", v)) {
      runs = v;
      haveRuns = true;
    } else if (numberArgument(arg, "seed", v)) {
      seed = v;
      haveSeed = true;
    } else if (numberArgument(arg, "max_len", v)) {
      maxLen = v;
    } else if (arg.rfind("-artifact_prefix=", 0) == 0) {
      artifactPrefix = arg.substr(std::strlen("-artifact_prefix="));
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "standalone fuzz driver: ignoring %s\n", arg.c_str());
    } else {
      std::error_code ec;
      if (std::filesystem::is_directory(arg, ec)) {
        std::vector<std::filesystem::path> found;
        for (auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
          if (e.is_regular_file(ec)) found.push_back(e.path());
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
      } else {
        files.emplace_back(arg);
      }
    }
  }
  if (!haveSeed)
    seed = std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  gSeed = seed;
  installCrashHandlers();

  // 1. Every corpus file once.
  std::vector<Bytes> corpus;
  size_t largest = 0;
  for (const auto& path : files) {
    Bytes data;
    if (!readFile(path, data)) {
      std::fprintf(stderr, "standalone fuzz driver: cannot read %s\n", path.c_str());
      return 1;
    }
    runOne(data, path.c_str());
    largest = std::max(largest, data.size());
    corpus.push_back(std::move(data));
  }
  std::fprintf(stderr, "standalone fuzz driver: ran %zu corpus inputs\n", corpus.size());

  // 2. Mutations, when asked for.
  if (!haveTime && !haveRuns) return 0;
  if (maxLen == 0) maxLen = std::max<size_t>(4096, largest * 2);
  if (corpus.empty()) corpus.emplace_back();
  std::fprintf(stderr, "standalone fuzz driver: mutating with seed %llu (-seed=%llu repeats this run)\n",
               static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  Mutator mutator(seed, static_cast<size_t>(maxLen));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(maxTotalTime);
  // Mutated inputs walk on from time to time, so that edits can pile up.
  std::vector<Bytes> pool = corpus;
  uint64_t done = 0;
  for (;;) {
    if (haveRuns && done >= runs) break;
    if (haveTime && (done & 63) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    Bytes input = pool[mutator.below(pool.size())];
    mutator.mutate(input, pool[mutator.below(pool.size())]);
    runOne(input, "<mutation>");
    ++done;
    if (mutator.below(16) == 0) {
      if (pool.size() < corpus.size() + 256)
        pool.push_back(std::move(input));
      else
        pool[corpus.size() + mutator.below(256)] = std::move(input);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "standalone fuzz driver: %llu mutated inputs in %.1f s, no crash\n",
               static_cast<unsigned long long>(done), seconds);
  return 0;
}
