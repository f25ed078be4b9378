// What the length of a document's history costs one get and one put: a document of
// 10,000 versions next to one of 100, in one run on one file system, through IArchive
// as the server calls it (GetFile + Read + CloseOperation of the head version;
// PutFile + Write + CloseOperation of a new one). The figure is this process's CPU time
// per operation (the storage layer's own time; the flushes of a put wait on the disk
// without costing CPU). Rounds interleave the two documents; the medians of the rounds
// and their ratio are printed with the goal (a get or put at 10,000 versions costs at
// most twice one at 100). Also printed: the head version of a document no operation
// has open (GetHeadRevision), right after the recording reads changed the folder (the
// first calls list it) and again once the folder's times have settled (100 ms later),
// and a first read that records the caller's identifier of the head version.
//
//   version_scale_bench [--rounds N] [--gets N] [--puts N] [--dir PATH] [--check]
//
// --check: exit status 1 when a ratio misses its goal. The folders are built directly
// with the index class (a history of 10,000 puts would take minutes of flushes).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Archive.h"
#include "ArchiveStore.h"
#include "IArchive.h"
#include "VersionIndex.h"

namespace fs = std::filesystem;

namespace {

constexpr double kGoalRatio = 2.0;
constexpr size_t kVersionBytes = 4096;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

double cpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "create file");
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "write file");
  ::close(fd);
}

// A document folder with `versions` stored versions of kVersionBytes each.
struct Document {
  std::string root;
  uint32_t id = 0;
  int32_t head = 0;

  std::string path() const {
    char name[32];
    std::snprintf(name, sizeof name, "/%08x.prt", id);
    return root + name;
  }

  void build(int32_t versions) {
    const std::string folder = ArchiveStore::mzMakeFolderPath(root, id);
    check(fs::create_directories(folder), "create document folder");
    VersionIndex index;
    index.mvSetFileName("model.prt");
    const std::string bytes(kVersionBytes, 'v');
    for (int32_t v = 1; v <= versions; ++v) {
      index.mvAddVersion(v, 0x1000000ull + static_cast<uint64_t>(v), 45000.0 + v / 1000.0);
      writeBytes(index.mzGetVersionFileName(folder, v), bytes);
    }
    check(index.mhSaveCurrent(folder + "index.xml") == S_OK, "save index");
    head = versions;
  }
};

plat::ComPtr<IArchive> archive() { return plat::ComPtr<IArchive>::attach(new Archive()); }

// CPU seconds per get of the head version.
double timeGets(const Document& d, int count) {
  const double start = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    auto a = archive();
    int64_t size = 0;
    check(a->GetFile(d.path(), d.head, 0, &size) == S_OK, "GetFile");
    int64_t fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    check(a->Read(&fd) == S_OK, "Read");
    check(a->CloseOperation() == S_OK, "CloseOperation");
    check(size == static_cast<int64_t>(kVersionBytes), "size read");
  }
  return (cpuSeconds() - start) / count;
}

// CPU seconds per head version asked of a document no operation has open (the server's
// GetHeadRevision).
double timeHeads(const Document& d, int count) {
  const double start = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    auto a = archive();
    int32_t head = -1;
    check(a->GetHeadRevision(d.path(), &head) == S_OK, "GetHeadRevision");
    check(head == d.head, "head version");
  }
  return (cpuSeconds() - start) / count;
}

// CPU seconds per first read of the head version under an identifier not recorded yet
// (the read records it: the index changes).
double timeRecordingReads(const Document& d, int count, uint64_t& uid) {
  const double start = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    auto a = archive();
    int64_t size = 0;
    check(a->GetFile(d.path(), d.head, static_cast<int64_t>(++uid), &size) == S_OK, "GetFile recording");
    check(a->CloseOperation() == S_OK, "CloseOperation");
  }
  return (cpuSeconds() - start) / count;
}

// CPU seconds per put of a new head version.
double timePuts(Document& d, int count, const std::string& source) {
  const double start = cpuSeconds();
  for (int i = 0; i < count; ++i) {
    auto a = archive();
    check(a->PutFile(d.path(), d.head, 0, 46000.0 + d.head / 1000.0) == S_OK, "PutFile");
    int64_t fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open source");
    check(a->Write(&fd) == S_OK, "Write");
    check(a->CloseOperation() == S_OK, "CloseOperation");
    ++d.head;
  }
  return (cpuSeconds() - start) / count;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, gets = 300, puts = 40;
  bool checkGoal = false;
  std::string base = fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--rounds")
      rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--gets")
      gets = std::max(1, std::atoi(next().c_str()));
    else if (a == "--puts")
      puts = std::max(1, std::atoi(next().c_str()));
    else if (a == "--dir")
      base = next();
    else if (a == "--check")
      checkGoal = true;
    else {
      std::fprintf(stderr, "usage: version_scale_bench [--rounds N] [--gets N] [--puts N] [--dir PATH] [--check]\n");
      return 2;
    }
  }
  std::string tmpl = base + "/cvscale-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string dir = tmpl;
  int status = 0;
  try {
    Document small{dir, 0x100, 0}, large{dir, 0x10000, 0};
    small.build(100);
    large.build(10000);
    const std::string source = dir + "/source.dat";
    writeBytes(source, std::string(kVersionBytes, 's'));
    // One warm-up pass each, so the first round pays no first-touch costs.
    timeGets(small, 5);
    timeGets(large, 5);

    std::vector<double> getSmall, getLarge, putSmall, putLarge, headSmall, headLarge, recordSmall, recordLarge,
        settledSmall, settledLarge;
    uint64_t uid = 0x7000000;
    for (int r = 0; r < rounds; ++r) {
      getSmall.push_back(timeGets(small, gets));
      getLarge.push_back(timeGets(large, gets));
      putSmall.push_back(timePuts(small, puts, source));
      putLarge.push_back(timePuts(large, puts, source));
      recordSmall.push_back(timeRecordingReads(small, puts, uid));
      recordLarge.push_back(timeRecordingReads(large, puts, uid));
      headSmall.push_back(timeHeads(small, gets));
      headLarge.push_back(timeHeads(large, gets));
      // The same once the folders' times have settled, as between requests.
      ::usleep(100000);
      settledSmall.push_back(timeHeads(small, gets));
      settledLarge.push_back(timeHeads(large, gets));
      std::printf(
          "round %d: get %.1f / %.1f us, put %.1f / %.1f us, head %.1f / %.1f us, recording read %.1f / %.1f us"
          " (100 / 10,000 versions, CPU)\n",
          r + 1, getSmall.back() * 1e6, getLarge.back() * 1e6, putSmall.back() * 1e6, putLarge.back() * 1e6,
          headSmall.back() * 1e6, headLarge.back() * 1e6, recordSmall.back() * 1e6, recordLarge.back() * 1e6);
    }
    const double getRatio = median(getLarge) / median(getSmall);
    const double putRatio = median(putLarge) / median(putSmall);
    const double headRatio = median(headLarge) / median(headSmall);
    const double recordRatio = median(recordLarge) / median(recordSmall);
    double load[3] = {0, 0, 0};
    (void)!::getloadavg(load, 3);
    std::printf("get: 10,000 versions %.1f us, 100 versions %.1f us: ratio %.2f (goal <= %.1f) %s\n",
                median(getLarge) * 1e6, median(getSmall) * 1e6, getRatio, kGoalRatio,
                getRatio <= kGoalRatio ? "met" : "MISSED");
    std::printf("put: 10,000 versions %.1f us, 100 versions %.1f us: ratio %.2f (goal <= %.1f) %s\n",
                median(putLarge) * 1e6, median(putSmall) * 1e6, putRatio, kGoalRatio,
                putRatio <= kGoalRatio ? "met" : "MISSED");
    std::printf("head: 10,000 versions %.1f us, 100 versions %.1f us: ratio %.2f\n", median(headLarge) * 1e6,
                median(headSmall) * 1e6, headRatio);
    std::printf("head of a settled folder: 10,000 versions %.1f us, 100 versions %.1f us: ratio %.2f\n",
                median(settledLarge) * 1e6, median(settledSmall) * 1e6, median(settledLarge) / median(settledSmall));
    std::printf("recording read: 10,000 versions %.1f us, 100 versions %.1f us: ratio %.2f\n",
                median(recordLarge) * 1e6, median(recordSmall) * 1e6, recordRatio);
    std::printf("medians of %d interleaved rounds; load average %.2f\n", rounds, load[0]);
    if (checkGoal && (getRatio > kGoalRatio || putRatio > kGoalRatio)) status = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "version_scale_bench: %s\n", e.what());
    status = 2;
  }
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(dir, ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
  return status;
}
