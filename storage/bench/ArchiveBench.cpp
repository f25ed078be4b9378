// Throughput of the archive classes next to the system's own tools, in one run on
// one file system: a 256 MiB version stored and read back plain through IArchive
// (PutFile + Write, GetFile + Read) against `cp`, and compressed and read back
// compressed (IArchive::Compress, GetFile + Read of the gzip version) against
// `gzip -6` and `zcat`.
//
//   archive_bench [--benchmark_...]        CV_BENCH_DIR selects the folder (default: $TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "Archive.h"
#include "IArchive.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kVersionSize = 256u << 20;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

void shell(const std::string& command) {
  int rc = std::system(command.c_str());
  check(rc == 0, command.c_str());
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// One folder for the whole run: the source file, the document and the tools' outputs.
class BenchFolder {
 public:
  static BenchFolder& Get() {
    static BenchFolder folder;
    return folder;
  }
  ~BenchFolder() {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  const std::string& dir() const { return dir_; }
  std::string source() const { return dir_ + "/source.dat"; }
  std::string out() const { return dir_ + "/out.dat"; }
  // The document: version 1 holds the source's bytes, version 2 is small (so version
  // 1 is not the head and may be compressed).
  std::string doc() const { return dir_ + "/00000BEE.dat"; }
  std::string docFolder() const { return dir_ + "/00000bee"; }

  plat::ComPtr<IArchive> archive() { return plat::ComPtr<IArchive>::attach(new Archive()); }

  // Back to versions 1 (plain, the source's bytes) and 2.
  void resetDocument() {
    auto a = archive();
    int32_t head = 0;
    check(a->GetHeadRevision(doc(), &head) == S_OK, "GetHeadRevision");
    if (head >= 1) {
      check(a->RollbackTo(doc(), 1) == S_OK, "RollbackTo");  // also decompresses 1
      check(a->CloseOperation() == S_OK, "CloseOperation");
    } else {
      int64_t none = -1;
      check(a->UpdateArchive(doc(), "bench.dat", &none) == S_OK, "UpdateArchive");  // an empty document
      check(a->CloseOperation() == S_OK, "CloseOperation");
      storeFrom(0, source());
    }
    auto b = archive();
    check(b->PutFile(doc(), 1, 0, 45001.0) == S_OK, "PutFile 2");
    int64_t fd = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    check(b->Write(&fd) == S_OK, "Write 2");
    check(b->CloseOperation() == S_OK, "CloseOperation 2");
  }

  // PutFile + Write + CloseOperation of version head + 1 from a file.
  void storeFrom(int32_t head, const std::string& path) {
    auto a = archive();
    check(a->PutFile(doc(), head, 0, 45000.0 + head) == S_OK, "PutFile");
    int64_t fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open source");
    check(a->Write(&fd) == S_OK, "Write");
    check(a->CloseOperation() == S_OK, "CloseOperation");
  }

  // GetFile + Read of a version into out().
  void readTo(int32_t version) {
    auto a = archive();
    int64_t size = 0;
    check(a->GetFile(doc(), version, 0, &size) == S_OK, "GetFile");
    int64_t fd = ::open(out().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open out");
    check(a->Read(&fd) == S_OK, "Read");
    check(a->CloseOperation() == S_OK, "CloseOperation");
    check(static_cast<size_t>(size) == kVersionSize, "size");
  }

 private:
  BenchFolder() {
    const char* chosen = std::getenv("CV_BENCH_DIR");
    std::string base = chosen ? chosen : fs::temp_directory_path().string();
    std::string tmpl = base + "/cvbench-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    dir_ = tmpl;
    writeSource();
    resetDocument();
  }

  // Text-like data that gzip reduces to about a third: words from a small
  // vocabulary with numbers, so compression has real work to do.
  void writeSource() {
    std::mt19937_64 gen(42);
    static const char* words[] = {"archive", "version", "document", "folder", "index",  "vault",
                                  "storage", "replica", "thumb",    "backup", "client", "server",
                                  "record",  "stream",  "buffer",   "module", "lock",   "gate"};
    std::string data;
    data.reserve(kVersionSize + 64);
    char num[32];
    while (data.size() < kVersionSize) {
      uint64_t r = gen();
      data += words[r % (sizeof words / sizeof *words)];
      data += ' ';
      std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>((r >> 8) % 1000003));
      data += num;
      data += (r >> 40) % 7 == 0 ? '\n' : ' ';
    }
    data.resize(kVersionSize);
    int fd = ::open(source().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "create source");
    check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()), "write source");
    ::close(fd);
  }

  std::string dir_;
};

void Report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVersionSize));
}

// ---- plain store ----

void BM_Store_cp(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    shell("cp " + q(f.source()) + " " + q(f.out()));
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  Report(state);
}

// The same with the copy flushed to disk, as the archive does before a version counts.
void BM_Store_cp_fsync(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    shell("cp " + q(f.source()) + " " + q(f.out()) + " && sync " + q(f.out()));
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Store_IArchive(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    f.storeFrom(2, f.source());  // version 3
    state.PauseTiming();
    auto a = f.archive();
    check(a->RollbackTo(f.doc(), 2) == S_OK && a->CloseOperation() == S_OK, "RollbackTo 2");
    state.ResumeTiming();
  }
  Report(state);
}

// ---- plain read ----

void BM_Read_cp(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  const std::string stored = f.docFolder() + "/00000001.dat";
  for (auto _ : state) {
    shell("cp " + q(stored) + " " + q(f.out()));
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Read_IArchive(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    f.readTo(1);
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  Report(state);
}

// ---- compression ----

void BM_Compress_gzip6(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    shell("gzip -6 -c " + q(f.source()) + " > " + q(f.out() + ".gz"));
    state.PauseTiming();
    fs::remove(f.out() + ".gz");
    state.ResumeTiming();
  }
  Report(state);
}

void BM_Compress_IArchive(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  for (auto _ : state) {
    auto a = f.archive();
    check(a->Compress(f.doc()) == S_OK, "Compress");
    state.PauseTiming();
    check(fs::exists(f.docFolder() + "/00000001.dat.gz"), "compressed file");
    f.resetDocument();
    state.ResumeTiming();
  }
  Report(state);
}

// ---- decompression ----

void BM_Decompress_zcat(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  const std::string gz = f.dir() + "/tool.gz";
  shell("gzip -6 -c " + q(f.source()) + " > " + q(gz));
  for (auto _ : state) {
    shell("zcat " + q(gz) + " > " + q(f.out()));
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  fs::remove(gz);
  Report(state);
}

void BM_Decompress_IArchive(benchmark::State& state) {
  auto& f = BenchFolder::Get();
  {
    auto a = f.archive();
    check(a->Compress(f.doc()) == S_OK, "Compress");
  }
  for (auto _ : state) {
    f.readTo(1);  // version 1 is the gzip file now
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  f.resetDocument();
  Report(state);
}

}  // namespace

BENCHMARK(BM_Store_cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Store_cp_fsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Store_IArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Read_cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Read_IArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Compress_gzip6)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Compress_IArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Decompress_zcat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Decompress_IArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
