// Compression benchmark (a program, not a test): 1 GiB of mixed data (a third text of
// words, a third a tar of source headers, a third random bytes) compressed through the
// archive module's version compressor (gzip in blocks on every core), next to gzip -6
// and pigz -6 on every core (the cores this process may use: under `taskset -c 0,1`
// both take two), in one run. Prints MiB/s, the compressed size and the
// ratio of each, and the module's speed against pigz and its size against gzip -6.
// The three run in turn, round after round (each round starting with the next one, so
// none always runs first), so a change of the machine's load falls on all three: each
// round gives its own ratios, and the medians of the rounds are the figures.
//
//   compress_bench [--size-mib N] [--rounds N] [--dir PATH] [--smoke]
//
// Every figure includes writing the file and flushing it to disk (a version is durable
// before the index names it; gzip's and pigz's files are flushed with sync FILE).
// Each output is read back with zcat and compared with the input.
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "GzipBlocks.h"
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
  double cpu = 0;  // user + system seconds of the process and the commands it waited for
  uint64_t size = 0;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t sizeMib = 1024;
  int rounds = 3;
  std::string parent = std::getenv("CV_BENCH_DIR") ? std::getenv("CV_BENCH_DIR") : fs::temp_directory_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--size-mib" && i + 1 < argc) {
      sizeMib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--dir" && i + 1 < argc) {
      parent = argv[++i];
    } else if (a == "--smoke") {
      sizeMib = 8;
      rounds = 1;
    } else {
      std::printf("usage: compress_bench [--size-mib N] [--rounds N] [--dir PATH] [--smoke]\n");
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

  auto verify = [&](const std::string& gz) { return sh("zcat " + quoted(gz) + " | cmp -s - " + quoted(input)) == 0; };
  auto runModule = [&]() {
    Figure f{"module (gzip in blocks, all cores)"};
    const std::string out = dir + "/module.gz";
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    try {
      ExistingVersion source(input);
      gvCompressVersion(source, out);
      f.seconds = seconds(start);
      f.cpu = cpuSeconds() - cpu;
      f.size = fs::file_size(out);
      f.ok = verify(out);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "module: %s\n", e.what());
    }
    fs::remove(out);
    return f;
  };
  auto runTool = [&](const std::string& tool) {
    Figure f{tool + " -6 + sync"};
    const std::string out = dir + "/" + tool + ".gz";
    const double cpu = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Flushed to disk as the module's file is (sync FILE), so that the figures compare.
    // pigz on the cores this process may use, as on a machine of that many cores (by
    // itself it counts every core online, also under taskset).
    const std::string threads = tool == "pigz" ? " -p " + std::to_string(gvGzipDefaultThreads()) : "";
    f.ok = sh(tool + " -6" + threads + " -c < " + quoted(input) + " > " + quoted(out) + " && sync " + quoted(out)) == 0;
    f.seconds = seconds(start);
    f.cpu = cpuSeconds() - cpu;
    f.size = f.ok ? fs::file_size(out) : 0;
    f.ok = f.ok && verify(out);
    fs::remove(out);
    return f;
  };
  std::vector<std::string> contenders{"module"};
  for (const char* tool : {"gzip", "pigz"}) {
    if (have(tool))
      contenders.emplace_back(tool);
    else
      std::printf("%s: not installed, skipped (scripts/setup.sh installs it)\n", tool);
  }

  // figures[contender][round]
  std::vector<std::vector<Figure>> figures(contenders.size());
  const double mib = static_cast<double>(bytes) / (1 << 20);
  bool allOk = true;
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < contenders.size(); ++k) {
      const size_t c = (k + static_cast<size_t>(r)) % contenders.size();
      Figure f = contenders[c] == "module" ? runModule() : runTool(contenders[c]);
      allOk = allOk && f.ok;
      figures[c].push_back(f);
    }
    std::printf("round %d:", r + 1);
    for (size_t c = 0; c < contenders.size(); ++c)
      std::printf("  %s %.1f MiB/s (%.1f CPU-s)", contenders[c].c_str(), mib / figures[c].back().seconds,
                  figures[c].back().cpu);
    std::printf("\n");
  }
  std::printf("%-36s %10s %10s %14s %8s\n", "", "MiB/s", "CPU-s", "bytes", "ratio");
  auto medianOf = [&](size_t c, double Figure::*field) {
    std::vector<double> v;
    for (const Figure& f : figures[c]) v.push_back(f.*field);
    return median(v);
  };
  for (size_t c = 0; c < contenders.size(); ++c) {
    const Figure& f = figures[c].front();
    bool ok = true;
    for (const Figure& g : figures[c]) ok = ok && g.ok;
    std::printf("%-36s %10.1f %10.1f %14llu %8.4f%s\n", f.name.c_str(), mib / medianOf(c, &Figure::seconds),
                medianOf(c, &Figure::cpu), static_cast<unsigned long long>(f.size),
                static_cast<double>(f.size) / static_cast<double>(bytes),
                ok ? "" : "  (FAILED: output not read back equal)");
  }
  // The module against a tool: the speed ratio of each round (same round, same load).
  auto against = [&](const std::string& tool, const char* goal) {
    size_t t = 0;
    while (t < contenders.size() && contenders[t] != tool) ++t;
    if (t == contenders.size()) return;
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) ratios.push_back(figures[t][r].seconds / figures[0][r].seconds);
    std::printf(
        "module vs %s -6: %.2fx the speed (median of %d rounds, lowest %.2f, highest %.2f)%s, %.4f of the size\n",
        tool.c_str(), median(ratios), rounds, *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()), goal,
        static_cast<double>(figures[0].front().size) / static_cast<double>(figures[t].front().size));
  };
  against("gzip", " (size goal <= 1.001)");
  against("pigz", " (goal >= 1.00)");
  double load[3] = {0, 0, 0};
  (void)!::getloadavg(load, 3);
  std::printf("load average %.2f; %u cores usable\n", load[0], gvGzipDefaultThreads());
  fs::remove_all(dir);
  return allOk ? 0 : 1;
}
