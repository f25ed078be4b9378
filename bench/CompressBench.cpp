// Compression benchmark (a program, not a test): the compressor service's run and the
// archive module's version compressor next to gzip -6 and pigz -6 on every core (the
// cores this process may use: under `taskset -c 0,1` all take two), in one run, on
// these sets of files:
//
//   vault, N-version docs   (the headline, N = 2 and 5) the real files below as the
//              older versions of documents of N versions in a vault: sixteen archive
//              roots named in the registry of the benchmark's own state root, each
//              document stored through the archive classes as the server's adds store
//              it (untimed, anew each round), then compressed by the compressor
//              service's own run (CVCompressor::gvRun on the archive classes, each
//              document one archive operation, several side by side), on a thread at
//              the service's priority (nice 19, idle I/O class) as its scheduler thread
//              runs it; gzip and pigz compress and flush the same files at the same
//              priority (nice -n 19 ionice -c 3; --normal-priority: all at normal
//              priority);
//   real mixed many real files of this machine, 10 KiB to 50 MiB each,
//              of three kinds: text (/usr/share/doc, /usr/share), ELF programs and
//              libraries (/usr/lib, /usr/bin, ...) and files already compressed (.gz,
//              .png, .deb, .xz, ...), copied into folders of eight files; the module
//              compresses them in steps of kCompressBatchFiles (gvCompressVersions)
//              without the archive's operations around them: what the compressor itself
//              reaches, as context;
//   synthetic  one file of --size-mib MiB of mixed data (a third text of words, a third
//              a tar of source headers, a third random bytes).
//
// Every contender's time includes writing its files and flushing them to disk: the
// service's run makes every document's operation durable as the archive does, the
// module's files are flushed, then placed, and each folder synced; gzip's and pigz's are
// flushed with sync FILE... after one process compressed them all (gzip -6 -n -k -f,
// pigz -6 -n -k -f -p CORES: one process for the whole set, not one per file). All times
// are wall-clock times; the CPU-seconds are user + system of this process (all its
// threads) and the commands it waited for. Every output is read back with zcat and
// compared with its input (untimed).
//
// Each round runs every set, and within a set every contender, in an order rotated by
// the round (bench/BenchSupport.h), so a change of the machine's load falls on all of
// them; each round prints its own ratios, and the medians of the rounds are the figures.
// Goals: the service's run >= 1.00x pigz -6's speed in every round for both vault
// shapes, its CPU <= 1.10x pigz's, its size within 0.1 % of gzip -6's.
//
//   compress_bench [--size-mib N] [--real-mib N] [--rounds N] [--dir PATH] [--kinds]
//                  [--no-synthetic] [--side-by-side N] [--normal-priority] [--compare-serial]
//                  [--shape 2|5] [--smoke]
//
// --compare-serial: the vault rows only, with a contender "serial" beside the run: the
// same run one document after another (as the service ran before it compressed documents
// side by side). --kinds adds a row per kind of the real set (each kind's files alone).
// --real-mib caps the real set's size (default 384). --shape N: the vault row of
// N-version documents alone (N = 2 or 5), beside gzip and pigz. --side-by-side N: the
// service's run with N documents side by side (default: the service's). --smoke: an
// 8 MiB synthetic file and a real set of a few MiB, one round: checks that every output
// reads back. With CV_BENCH_PERF_CTL naming the control FIFO of a disabled
// `perf record` (BenchSupport.h, ProfiledPart), the profile holds the service's runs
// alone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Archive.h"
#include "BenchSupport.h"
#include "CVCompressor.h"
#include "GzipBlocks.h"
#include "SettingsCatalogue.h"
#include "VersionFile.h"
#include "platform/Errors.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMinFile = 10 << 10;
constexpr uint64_t kMaxFile = 50 << 20;
constexpr size_t kFilesPerFolder = 8;

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

int sh(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool have(const char* tool) { return sh(std::string("command -v ") + tool + " >/dev/null 2>&1") == 0; }

// Writes `bytes` of the mixed input.
bool makeSynthetic(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const uint64_t third = bytes / 3;
  static const char* words[] = {"part",   "drawing", "revision", "assembly", "bolt", "M8",  "steel", "\n",
                                "width=", "1200",    "vault",    "check",    "in",   "out", "the",   "of"};
  std::mt19937_64 gen(42);
  std::string chunk;
  uint64_t written = 0;
  while (written < third) {
    chunk.clear();
    while (chunk.size() < (1 << 20)) {
      chunk += words[gen() % 16];
      chunk += gen() % 7 ? " " : std::to_string(gen() % 100000) + " ";
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), third - written));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  // A tar of source headers, repeated to its share. Only the share's first bytes of the
  // tar are written (the rest would be read by nobody: /usr/include is hundreds of MiB).
  const std::string tar = path + ".tar";
  sh("tar cf - -C /usr include 2>/dev/null | head -c " + std::to_string(third) + " > " + quoted(tar));
  std::error_code ec;
  const uintmax_t tarBytes = fs::file_size(tar, ec);
  if (third > 0 && (ec || tarBytes == 0)) return false;
  std::vector<char> buffer(1 << 20);
  written = 0;
  while (written < third) {
    std::ifstream in(tar, std::ios::binary);
    while (written < third && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(std::min<uint64_t>(buffer.size(), third - written)));
      out.write(buffer.data(), in.gcount());
      written += static_cast<uint64_t>(in.gcount());
    }
  }
  fs::remove(tar);
  written = 0;
  while (written < bytes - 2 * third) {
    for (size_t i = 0; i < buffer.size(); i += 8) {
      uint64_t v = gen();
      std::memcpy(buffer.data() + i, &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - 2 * third - written));
    out.write(buffer.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------- the real set

enum class Kind { kText, kElf, kCompressed };
const char* kindName(Kind k) { return k == Kind::kText ? "text" : k == Kind::kElf ? "ELF" : "already compressed"; }

bool hasCompressedExtension(const fs::path& p) {
  static const char* extensions[] = {".gz", ".png", ".deb", ".xz", ".bz2", ".jpg", ".jpeg", ".zip", ".zst", ".lz4"};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* e : extensions)
    if (ext == e) return true;
  return false;
}

// The kind of a file from its name and first bytes; false: none of the three.
bool kindOf(const fs::path& p, Kind& kind) {
  if (hasCompressedExtension(p)) {
    kind = Kind::kCompressed;
    return true;
  }
  char head[4096];
  std::ifstream in(p, std::ios::binary);
  in.read(head, sizeof head);
  const std::streamsize n = in.gcount();
  if (n < 4) return false;
  if (std::memcmp(head,
                  "\x7f"
                  "ELF",
                  4) == 0) {
    kind = Kind::kElf;
    return true;
  }
  if (std::memchr(head, 0, static_cast<size_t>(n)) != nullptr) return false;
  kind = Kind::kText;
  return true;
}

struct Candidates {
  std::vector<fs::path> of[3];
};

// Regular files of 10 KiB to 50 MiB under the roots (symbolic links not followed), each
// of the kind the root is searched for; at most `cap` of each kind.
void gather(const std::vector<std::string>& roots, Kind want, Candidates& found, size_t cap) {
  for (const std::string& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::vector<fs::path>& list = found.of[static_cast<int>(want)];
      if (list.size() >= cap) return;
      std::error_code e2;
      const fs::file_status st = it->symlink_status(e2);
      if (e2 || !fs::is_regular_file(st)) continue;
      const uint64_t size = it->file_size(e2);
      if (e2 || size < kMinFile || size > kMaxFile) continue;
      // Files already compressed are told by their names alone (no file opened).
      if (want == Kind::kCompressed && !hasCompressedExtension(it->path())) continue;
      Kind kind;
      if (!kindOf(it->path(), kind) || kind != want) continue;
      list.push_back(it->path());
    }
  }
}

struct File {
  std::string path;  // the copy in the benchmark's folder
  Kind kind;
  uint64_t size;
};

// Picks files of each kind spread over the sorted candidates, up to each kind's count
// and share of `capBytes`, and copies them into folders of kFilesPerFolder files.
std::vector<File> makeRealSet(const std::string& dir, uint64_t capBytes, size_t scale) {
  Candidates found;
  const size_t cap = 8000 / scale;  // candidates of each kind looked at
  gather({"/usr/share/doc", "/usr/share"}, Kind::kText, found, cap);
  gather({"/usr/lib", "/usr/bin", "/usr/sbin", "/usr/libexec"}, Kind::kElf, found, cap);
  gather({"/usr/share", "/usr/lib", "/var/cache/apt/archives", "/usr/src"}, Kind::kCompressed, found, cap);
  struct Quota {
    Kind kind;
    size_t count;
    double share;  // of capBytes
  };
  // About as many of each as the service meets in a vault of drawings and programs:
  // mostly files that are compressed already, some programs, some text.
  const Quota quotas[] = {
      {Kind::kText, 60 / scale, 0.2}, {Kind::kElf, 40 / scale, 0.4}, {Kind::kCompressed, 400 / scale, 0.4}};
  std::vector<File> set;
  for (const Quota& q : quotas) {
    std::vector<fs::path>& list = found.of[static_cast<int>(q.kind)];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const uint64_t budget = static_cast<uint64_t>(q.share * static_cast<double>(capBytes));
    uint64_t taken = 0;
    size_t count = 0;
    // Evenly spread over the sorted list, so that neither one package nor one size rules.
    const size_t n = list.size();
    // A prime stride that does not divide n: every index once.
    const size_t stride = n % 7919 == 0 ? 7907 : 7919;
    for (size_t step = 0; step < n && count < q.count; ++step) {
      const size_t i = (step * stride) % n;
      std::error_code ec;
      const uint64_t size = fs::file_size(list[i], ec);
      if (ec || taken + size > budget) continue;
      const size_t index = set.size();
      const std::string folder = dir + "/real/d" + std::to_string(index / kFilesPerFolder);
      fs::create_directories(folder);
      const std::string copy = folder + "/" + std::to_string(index) + "-" + list[i].filename().string();
      if (!fs::copy_file(list[i], copy, fs::copy_options::overwrite_existing, ec) || ec) continue;
      set.push_back({copy, q.kind, size});
      taken += size;
      ++count;
    }
  }
  return set;
}

// ---------------------------------------------------------------- contenders

struct Figure {
  double seconds = 0;
  double cpu = 0;  // user + system seconds of the process and the commands it waited for
  uint64_t size = 0;
  uint64_t sizeOf[3] = {0, 0, 0};  // per kind
  bool ok = false;
};

double cpuSeconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
  }
  return total;
}

struct Set {
  std::string name;
  std::vector<File> files;
  uint64_t bytes = 0;
  // 0: the files as they are (the module in steps, the tools); N: a vault of documents
  // of N versions whose older versions are the files, compressed by the compressor
  // service's run (the tools get the same files).
  size_t versionsPerDocument = 0;
};

// Every output (FILE.gz) read back with zcat equal to its input, its size counted; the
// outputs removed.
void checkAndRemove(const Set& set, Figure& f, const std::string& dir) {
  const std::string list = dir + "/outputs.txt";
  {
    std::ofstream out(list);
    for (const File& file : set.files) out << file.path << '\n';
  }
  f.ok =
      f.ok && sh("while IFS= read -r f; do zcat -- \"$f.gz\" | cmp -s - \"$f\" || exit 1; done < " + quoted(list)) == 0;
  for (const File& file : set.files) {
    std::error_code ec;
    const uint64_t size = fs::file_size(file.path + ".gz", ec);
    if (ec) f.ok = false;
    f.size += ec ? 0 : size;
    f.sizeOf[static_cast<int>(file.kind)] += ec ? 0 : size;
    fs::remove(file.path + ".gz", ec);
  }
  fs::remove(list);
}

// ---------------------------------------------------------------- the service's run

// The vault the service's run compresses: sixteen archive roots named in the registry
// of the benchmark's own state root (the vault kVault's ArchiveTable, as a server's
// vault has them), and documents stored through the archive classes as the server's
// adds store them. Document d holds versions 1 .. N-1 from the set's files, in order,
// and a short newest version, which the run leaves plain; so the run compresses exactly
// the set's files, as the tools do.
constexpr const char* kVault = "Bench";

struct Vault {
  std::string dir;
  std::vector<std::pair<std::string, std::string>> outputs;  // (.gz the run makes, its input)
  int documents = 0;
};

std::string documentPath(const std::string& root, int id) {
  char name[32];
  std::snprintf(name, sizeof name, "%08X.rca", static_cast<unsigned>(id));
  return root + name;
}

// Stores one version from the file; false with a message on failure.
bool storeVersion(Archive& archive, int32_t version, const std::string& from) {
  int64_t fd = -1;
  if (archive.UpdateVersion(version, 0, 45000.0 + version, &fd) != S_OK) return false;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (::write(static_cast<int>(fd), buffer.data(), static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  return ok && archive.StoreVersion() == S_OK;
}

bool makeVault(const Set& set, const std::string& parent, Vault& vault) {
  vault = Vault{};
  vault.dir = parent + "/vault";
  std::error_code ec;
  fs::remove_all(vault.dir, ec);
  std::vector<std::string> roots;
  for (unsigned n = 0; n < 16; ++n) {
    const std::string root = vault.dir + "/root" + std::to_string(n) + "/";
    fs::create_directories(root, ec);
    if (plat::regSetString(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, kVault),
                           settings::gzArchiveTableValue(n), root) != ERROR_SUCCESS)
      return false;
    roots.push_back(root);
  }
  const std::string head = vault.dir + "/head.txt";
  std::ofstream(head) << "the newest version, left plain\n";
  const size_t older = set.versionsPerDocument - 1;
  for (size_t from = 0; from < set.files.size(); from += older) {
    const int id = ++vault.documents;
    const std::string& root = roots[static_cast<unsigned>(id) % 16];
    auto archive = plat::ComPtr<Archive>::attach(new Archive());
    int64_t fd = -1;
    if (archive->UpdateArchive(documentPath(root, id), "version.bin", &fd) != S_OK) return false;
    const size_t to = std::min(set.files.size(), from + older);
    int32_t v = 0;
    for (size_t i = from; i < to; ++i) {
      if (!storeVersion(*archive, ++v, set.files[i].path)) return false;
      char name[32];
      std::snprintf(name, sizeof name, "%08x/%08x.bin.gz", static_cast<unsigned>(id), static_cast<unsigned>(v));
      vault.outputs.emplace_back(root + name, set.files[i].path);
    }
    if (!storeVersion(*archive, ++v, head) || archive->CloseOperation() != S_OK) return false;
  }
  return true;
}

class BenchArchives : public CVCompressor::ArchiveMaker {
 public:
  plat::ComPtr<IArchive> mpoMake() override {
    auto made = plat::ComPtr<Archive>::attach(new Archive());
    return plat::ComPtr<IArchive>(made.get());
  }
};

// Whether the service's run is at the service's low priority (and the tools with it).
bool g_servicePriority = true;
// Documents side by side (0: the service's default).
unsigned g_sideBySide = 0;

Figure runService(const Set& set, const std::string& dir, unsigned sideBySide) {
  Figure f;
  Vault vault;
  if (!makeVault(set, dir, vault)) {
    std::fprintf(stderr, "service: could not make the vault\n");
    return f;
  }
  ::sync();  // the vault's files on disk before the timed run, as a vault's are
  CVCompressor::CompressorCounts counts;
  std::string problem;
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  {
    const benchsupport::ProfiledPart profiled;  // CV_BENCH_PERF_CTL: this run alone in a profile
    // On a thread of its own, as the service's scheduler thread: lowered for good.
    std::thread scheduler([&] {
      if (g_servicePriority) plat::lowerThreadPriority();
      BenchArchives archives;
      try {
        counts = CVCompressor::gvRun(archives, kVault, nullptr, sideBySide);
      } catch (const plat::ComError& e) {
        problem = e.Description();
      }
    });
    scheduler.join();
  }
  f.seconds = seconds(start);
  f.cpu = cpuSeconds() - cpu;
  f.ok = problem.empty() && counts.skipped == 0 && counts.documents == vault.documents;
  if (!f.ok)
    std::fprintf(stderr, "service: %d of %d documents compressed (%d expected) %s\n", counts.documents - counts.skipped,
                 counts.documents, vault.documents, problem.c_str());
  const std::string list = dir + "/outputs.txt";
  {
    std::ofstream out(list);
    for (const auto& [gz, input] : vault.outputs) out << gz << '\n' << input << '\n';
  }
  f.ok = f.ok && sh("while IFS= read -r g && IFS= read -r f; do zcat -- \"$g\" | cmp -s - \"$f\" || exit 1; done < " +
                    quoted(list)) == 0;
  for (size_t i = 0; i < vault.outputs.size(); ++i) {
    std::error_code ec;
    const uint64_t size = fs::file_size(vault.outputs[i].first, ec);
    if (ec) f.ok = false;
    f.size += ec ? 0 : size;
    f.sizeOf[static_cast<int>(set.files[i].kind)] += ec ? 0 : size;
  }
  fs::remove(list);
  std::error_code ec;
  fs::remove_all(vault.dir, ec);
  return f;
}

Figure runModule(const Set& set, const std::string& dir) {
  Figure f;
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  try {
    // In steps of kCompressBatchFiles, as a document's versions are compressed.
    for (size_t from = 0; from < set.files.size(); from += kCompressBatchFiles) {
      const size_t to = std::min(set.files.size(), from + kCompressBatchFiles);
      std::vector<std::unique_ptr<ExistingVersion>> sources;
      std::vector<VersionCompression> step;
      for (size_t i = from; i < to; ++i) {
        sources.push_back(std::make_unique<ExistingVersion>(set.files[i].path));
        step.push_back({sources.back().get(), set.files[i].path + ".gz"});
      }
      gvCompressVersions(step);
    }
    f.seconds = seconds(start);
    f.cpu = cpuSeconds() - cpu;
    f.ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "module: %s\n", e.what());
  }
  checkAndRemove(set, f, dir);
  return f;
}

Figure runTool(const std::string& tool, const Set& set, const std::string& dir) {
  Figure f;
  // One process for the whole set, as the module is one call per step; flushed to disk
  // as the module's files are (sync FILE...), so that the figures compare. pigz on the
  // cores this process may use, as on a machine of that many cores (by itself it counts
  // every core online, also under taskset). -n: no name or time in the header, as the
  // module's.
  std::string files, outputs;
  for (const File& file : set.files) {
    files += " " + quoted(file.path);
    outputs += " " + quoted(file.path + ".gz");
  }
  const std::string threads = tool == "pigz" ? " -p " + std::to_string(gvGzipDefaultThreads()) : "";
  // Against the service's run, at the service's priority: the compression and the
  // flush both (the flush's writes go at the I/O class of the thread that asks for it).
  const std::string work = tool + " -6 -n -k -f -q" + threads + " --" + files + " && sync" + outputs;
  const std::string command =
      set.versionsPerDocument && g_servicePriority ? "nice -n 19 ionice -c 3 sh -c " + quoted(work) : work;
  const double cpu = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  f.ok = sh(command) == 0;
  f.seconds = seconds(start);
  f.cpu = cpuSeconds() - cpu;
  checkAndRemove(set, f, dir);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 1024, realMib = 384;
  size_t rounds = 3, scale = 1;
  bool kinds = false, synthetic = true, compareSerial = false;
  size_t onlyShape = 0;  // --shape N: the vault row of N-version documents alone
  std::string parent = std::getenv("CV_BENCH_DIR") ? std::getenv("CV_BENCH_DIR") : fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--real-mib" && i + 1 < argc) {
      realMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--dir" && i + 1 < argc) {
      parent = argv[++i];
    } else if (a == "--kinds") {
      kinds = true;
    } else if (a == "--no-synthetic") {
      synthetic = false;
    } else if (a == "--side-by-side" && i + 1 < argc) {
      g_sideBySide = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
    } else if (a == "--normal-priority") {
      g_servicePriority = false;
    } else if (a == "--compare-serial") {
      compareSerial = true;
    } else if (a == "--shape" && i + 1 < argc) {
      onlyShape = static_cast<size_t>(std::max(0, std::atoi(argv[++i])));
      if (onlyShape != 2 && onlyShape != 5) {
        std::fprintf(stderr, "--shape takes 2 or 5 (the versions of the vault's documents)\n");
        return 2;
      }
    } else if (a == "--smoke") {
      sizeMib = 8;
      realMib = 12;
      scale = 10;
      rounds = 1;
    } else {
      std::printf(
          "usage: compress_bench [--size-mib N] [--real-mib N] [--rounds N] [--dir PATH] [--kinds] [--no-synthetic] "
          "[--side-by-side N] [--normal-priority] [--compare-serial] [--shape 2|5] [--smoke]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is made, also into a file
  // The allocator as the server's process sets it (the service's run is measured as it
  // runs there): freed blocks kept for the next file, not handed back and faulted in anew.
  plat::keepFreedMemory();
  benchsupport::printLoadAverage("start");
  std::string tmpl = parent + "/compress-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  // The registry of the vault's archive roots: a state root of the benchmark's own.
  const std::string state = dir + "/state";
  fs::create_directories(state);
  plat::setStateRoot(state);

  std::vector<Set> sets;
  {
    Set real{"real mixed", {}, 0};
    real.files = makeRealSet(dir, realMib << 20, scale);
    size_t count[3] = {0, 0, 0};
    uint64_t bytes[3] = {0, 0, 0};
    for (const File& f : real.files) {
      real.bytes += f.size;
      ++count[static_cast<int>(f.kind)];
      bytes[static_cast<int>(f.kind)] += f.size;
    }
    std::printf("real set: %zu files, %.1f MiB:", real.files.size(), static_cast<double>(real.bytes) / (1 << 20));
    for (int k = 0; k < 3; ++k)
      std::printf("%s %zu %s (%.1f MiB)", k ? "," : "", count[k], kindName(static_cast<Kind>(k)),
                  static_cast<double>(bytes[k]) / (1 << 20));
    std::printf("; in folders of %zu, compressed in steps of %zu\n", kFilesPerFolder, kCompressBatchFiles);
    if (real.files.empty()) {
      std::printf("real set: no files found, row skipped\n");
    } else {
      // The headline: the service's run over vaults of documents of 2 and of 5 versions.
      for (size_t versions : {2, 5}) {
        Set vault = real;
        vault.name = "vault, " + std::to_string(versions) + "-version docs";
        vault.versionsPerDocument = versions;
        sets.push_back(vault);
      }
      sets.push_back(real);
      if (kinds) {
        for (int k = 0; k < 3; ++k) {
          Set one{std::string("real ") + kindName(static_cast<Kind>(k)), {}, 0};
          for (const File& f : real.files)
            if (static_cast<int>(f.kind) == k) one.files.push_back(f), one.bytes += f.size;
          if (!one.files.empty()) sets.push_back(one);
        }
      }
    }
  }
  if (compareSerial || onlyShape) {  // the vault rows only (with the serial run beside them, or one shape)
    synthetic = false;
    sets.erase(std::remove_if(sets.begin(), sets.end(),
                              [&](const Set& x) {
                                return x.versionsPerDocument == 0 || (onlyShape && x.versionsPerDocument != onlyShape);
                              }),
               sets.end());
  }
  if (synthetic) {
    const std::string input = dir + "/synthetic.bin";
    if (!makeSynthetic(input, sizeMib << 20)) {
      std::fprintf(stderr, "could not write the synthetic input\n");
      fs::remove_all(dir);
      return 1;
    }
    Set one{"synthetic " + std::to_string(sizeMib) + " MiB", {}, 0};
    one.files.push_back({input, Kind::kText, sizeMib << 20});
    one.bytes = sizeMib << 20;
    sets.push_back(one);
  }
  // Every input in the page cache for every contender.
  {
    std::string inputs;
    for (const Set& set : sets)
      for (const File& f : set.files) inputs += " " + quoted(f.path);
    if (!inputs.empty()) sh("cat --" + inputs + " > /dev/null");
  }
  std::printf("in %s; %u cores usable; all times wall-clock, files flushed to disk\n", dir.c_str(),
              gvGzipDefaultThreads());
  std::printf(
      "vault rows: the compressor service's run (CVCompressor::gvRun on the archive classes, %s documents side by "
      "side) %s; gzip and pigz on the same files%s\n",
      g_sideBySide ? std::to_string(g_sideBySide).c_str() : "the default number of",
      g_servicePriority ? "at the service's priority (nice 19, idle I/O class)" : "at normal priority",
      g_servicePriority ? ", at the same priority (nice -n 19 ionice -c 3)" : "");

  std::vector<std::string> contenders{"module"};
  if (compareSerial) contenders.emplace_back("serial");
  for (const char* tool : {"gzip", "pigz"}) {
    if (have(tool))
      contenders.emplace_back(tool);
    else
      std::printf("%s: not installed, skipped (scripts/setup.sh installs it)\n", tool);
  }
  auto indexOf = [&](const std::string& name) {
    size_t t = 0;
    while (t < contenders.size() && contenders[t] != name) ++t;
    return t;
  };
  const size_t gzipAt = indexOf("gzip"), pigzAt = indexOf("pigz");

  // figures[set][contender][round]
  std::vector<std::vector<std::vector<Figure>>> figures(sets.size(),
                                                        std::vector<std::vector<Figure>>(contenders.size()));
  bool allOk = true;
  for (size_t r = 0; r < rounds; ++r) {
    std::printf("round %zu:\n", r + 1);
    for (size_t s : benchsupport::roundOrder(sets.size(), r)) {
      for (size_t c : benchsupport::roundOrder(contenders.size(), r)) {
        Figure f = contenders[c] == "serial"     ? runService(sets[s], dir, 1)
                   : contenders[c] != "module"   ? runTool(contenders[c], sets[s], dir)
                   : sets[s].versionsPerDocument ? runService(sets[s], dir, g_sideBySide)
                                                 : runModule(sets[s], dir);
        allOk = allOk && f.ok;
        figures[s][c].push_back(f);
      }
    }
    for (size_t s = 0; s < sets.size(); ++s) {
      const double mib = static_cast<double>(sets[s].bytes) / (1 << 20);
      std::printf("  %-26s", sets[s].name.c_str());
      for (size_t c = 0; c < contenders.size(); ++c)
        std::printf("  %s %.1f MiB/s (%.1f CPU-s)", contenders[c].c_str(), mib / figures[s][c].back().seconds,
                    figures[s][c].back().cpu);
      if (pigzAt < contenders.size())
        std::printf("  module/pigz %.2fx, CPU %.2fx", figures[s][pigzAt].back().seconds / figures[s][0].back().seconds,
                    figures[s][0].back().cpu / figures[s][pigzAt].back().cpu);
      std::printf("\n");
    }
  }

  auto medianOf = [&](size_t s, size_t c, double Figure::*field) {
    std::vector<double> v;
    for (const Figure& f : figures[s][c]) v.push_back(f.*field);
    return benchsupport::median(v);
  };
  std::printf("\nmedians of %zu round(s)\n", rounds);
  std::printf("%-26s %-8s %10s %10s %10s %14s %10s\n", "set", "", "seconds", "MiB/s", "CPU-s", "bytes", "vs gzip -6");
  for (size_t s = 0; s < sets.size(); ++s) {
    const double mib = static_cast<double>(sets[s].bytes) / (1 << 20);
    for (size_t c = 0; c < contenders.size(); ++c) {
      bool ok = true;
      for (const Figure& g : figures[s][c]) ok = ok && g.ok;
      const uint64_t size = figures[s][c].front().size;
      const double vsGzip = gzipAt < contenders.size()
                                ? static_cast<double>(size) / static_cast<double>(figures[s][gzipAt].front().size)
                                : 0;
      const double secs = medianOf(s, c, &Figure::seconds);
      std::printf("%-26s %-8s %10.2f %10.1f %10.1f %14llu %10.4f%s\n", c == 0 ? sets[s].name.c_str() : "",
                  contenders[c].c_str(), secs, mib / secs, medianOf(s, c, &Figure::cpu),
                  static_cast<unsigned long long>(size), vsGzip, ok ? "" : "  (FAILED: output not read back equal)");
    }
    if (sets[s].name == "real mixed" && gzipAt < contenders.size()) {
      std::printf("%-26s sizes by kind, module / gzip -6:", "");
      for (int k = 0; k < 3; ++k)
        if (figures[s][gzipAt].front().sizeOf[k] > 0)
          std::printf("  %s %.4f", kindName(static_cast<Kind>(k)),
                      static_cast<double>(figures[s][0].front().sizeOf[k]) /
                          static_cast<double>(figures[s][gzipAt].front().sizeOf[k]));
      std::printf("\n");
    }
  }
  // The module against pigz and gzip, round by round (same round, same load).
  std::printf(
      "\nmodule (vault rows: the service's run) vs pigz -6 (speed: pigz's time / the module's, each round; CPU) and vs "
      "gzip -6 (size)\n");
  for (size_t s = 0; s < sets.size(); ++s) {
    std::printf("%-26s", sets[s].name.c_str());
    if (pigzAt < contenders.size()) {
      std::vector<double> ratios;
      for (size_t r = 0; r < rounds; ++r) {
        ratios.push_back(figures[s][pigzAt][r].seconds / figures[s][0][r].seconds);
        std::printf(" r%zu %.2fx", r + 1, ratios.back());
      }
      const double lowest = *std::min_element(ratios.begin(), ratios.end());
      std::printf("  median %.2fx, lowest %.2fx (goal >= 1.00 in every round: %s)", benchsupport::median(ratios),
                  lowest, lowest >= 1.0 ? "met" : "not met");
      // CPU per byte against pigz's (the same bytes): the median of the rounds' ratios.
      std::vector<double> cpu;
      for (size_t r = 0; r < rounds; ++r)
        if (figures[s][pigzAt][r].cpu > 0) cpu.push_back(figures[s][0][r].cpu / figures[s][pigzAt][r].cpu);
      if (!cpu.empty()) {
        const double m = benchsupport::median(cpu);
        std::printf("; CPU %.2fx pigz's (highest %.2fx)", m, *std::max_element(cpu.begin(), cpu.end()));
        if (sets[s].versionsPerDocument) std::printf(" (goal <= 1.10: %s)", m <= 1.10 ? "met" : "not met");
      }
    }
    const size_t serialAt = indexOf("serial");
    if (serialAt < contenders.size() && pigzAt < contenders.size()) {
      std::printf("; one document after another (serial) vs pigz:");
      std::vector<double> ratios, gain;
      for (size_t r = 0; r < rounds; ++r) {
        ratios.push_back(figures[s][pigzAt][r].seconds / figures[s][serialAt][r].seconds);
        gain.push_back(figures[s][serialAt][r].seconds / figures[s][0][r].seconds);
        std::printf(" r%zu %.2fx", r + 1, ratios.back());
      }
      std::printf(" median %.2fx; side by side vs serial median %.2fx", benchsupport::median(ratios),
                  benchsupport::median(gain));
    }
    if (gzipAt < contenders.size()) {
      const double size =
          static_cast<double>(figures[s][0].front().size) / static_cast<double>(figures[s][gzipAt].front().size);
      std::printf("; size %.4f of gzip -6 (goal <= 1.001: %s)", size, size <= 1.001 ? "met" : "not met");
    }
    std::printf("\n");
  }
  fs::remove_all(dir);
  benchsupport::printLoadAverage("end");
  return allOk ? 0 : 1;
}
