// Compression benchmark (a program, not a test): 1 GiB of mixed data (a third text of
// words, a third a tar of source headers, a third random bytes) compressed through the
// archive module's version compressor (gzip in blocks on every core), next to gzip -6
// and pigz -6 on every core, in one run. Prints MiB/s, the compressed size and the
// ratio of each, and the module's speed against pigz and its size against gzip -6.
//
//   compress_bench [--size-mib N] [--dir PATH] [--smoke]
//
// Every figure includes writing the file and flushing it to disk (a version is durable
// before the index names it; gzip's and pigz's files are flushed with sync FILE).
// Each output is read back with zcat and compared with the input.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VersionFile.h"

namespace fs = std::filesystem;

namespace {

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
bool makeInput(const std::string& path, uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const uint64_t third = bytes / 3;
  static const char* words[] = {"part",  "drawing", "revision", "assembly", "bolt", "M8",    "steel", "\n",
                                "width=", "1200",   "vault",    "check",    "in",   "out",   "the",   "of"};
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
  // A tar of source headers, repeated to its share.
  const std::string tar = path + ".tar";
  if (sh("tar cf " + quoted(tar) + " -C /usr include 2>/dev/null") != 0 && !fs::exists(tar)) return false;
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

struct Figure {
  std::string name;
  double seconds = 0;
  uint64_t size = 0;
  bool ok = false;
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 1024;
  std::string parent = std::getenv("CV_BENCH_DIR") ? std::getenv("CV_BENCH_DIR") : fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      parent = argv[++i];
    } else if (a == "--smoke") {
      sizeMib = 8;
    } else {
      std::printf("usage: compress_bench [--size-mib N] [--dir PATH] [--smoke]\n");
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  std::string tmpl = parent + "/compress-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl, input = dir + "/input.bin";
  const uint64_t bytes = sizeMib << 20;
  std::printf("input: %llu MiB of mixed data (text, source tar, random) in %s; %u cores\n",
              static_cast<unsigned long long>(sizeMib), dir.c_str(), std::thread::hardware_concurrency());
  if (!makeInput(input, bytes)) {
    std::fprintf(stderr, "could not write the input\n");
    fs::remove_all(dir);
    return 1;
  }
  sh("cat " + quoted(input) + " > /dev/null");  // the input in the page cache for every contender

  std::vector<Figure> figures;
  auto verify = [&](const std::string& gz) {
    return sh("zcat " + quoted(gz) + " | cmp -s - " + quoted(input)) == 0;
  };
  {
    Figure f{"module (gzip in blocks, all cores)"};
    const std::string out = dir + "/module.gz";
    const auto start = std::chrono::steady_clock::now();
    try {
      ExistingVersion source(input);
      gvCompressVersion(source, out);
      f.seconds = seconds(start);
      f.size = fs::file_size(out);
      f.ok = verify(out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "module: %s\n", e.what());
    }
    fs::remove(out);
    figures.push_back(f);
  }
  for (const char* tool : {"gzip", "pigz"}) {
    Figure f{std::string(tool) + " -6 + sync"};
    if (!have(tool)) {
      std::printf("%s: not installed, skipped (scripts/setup.sh installs it)\n", tool);
      continue;
    }
    const std::string out = dir + "/" + tool + ".gz";
    const auto start = std::chrono::steady_clock::now();
    // Flushed to disk as the module's file is (sync FILE), so that the figures compare.
    f.ok = sh(std::string(tool) + " -6 -c < " + quoted(input) + " > " + quoted(out) + " && sync " + quoted(out)) == 0;
    f.seconds = seconds(start);
    f.size = f.ok ? fs::file_size(out) : 0;
    f.ok = f.ok && verify(out);
    fs::remove(out);
    figures.push_back(f);
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-36s %10s %14s %8s\n", "", "MiB/s", "bytes", "ratio");
  bool allOk = true;
  for (const Figure& f : figures) {
    std::printf("%-36s %10.1f %14llu %8.4f%s\n", f.name.c_str(), mib / f.seconds,
                static_cast<unsigned long long>(f.size), static_cast<double>(f.size) / static_cast<double>(bytes),
                f.ok ? "" : "  (FAILED: output not read back equal)");
    allOk = allOk && f.ok;
  }
  auto find = [&](const std::string& name) -> const Figure* {
    for (const Figure& f : figures)
      if (f.name == name) return &f;
    return nullptr;
  };
  const Figure& module = figures.front();
  if (const Figure* gzip = find("gzip -6 + sync"))
    std::printf("module vs gzip -6: %.2fx the speed, %.4f of the size (goal <= 1.01)\n", gzip->seconds / module.seconds,
                static_cast<double>(module.size) / static_cast<double>(gzip->size));
  if (const Figure* pigz = find("pigz -6 + sync"))
    std::printf("module vs pigz -6: %.2fx the speed (goal >= 1.00), %.4f of the size\n",
                pigz->seconds / module.seconds, static_cast<double>(module.size) / static_cast<double>(pigz->size));
  fs::remove_all(dir);
  return allOk ? 0 : 1;
}
