#include "BenchSupport.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

namespace benchsupport {

void printLoadAverage(const char* when) {
  std::ifstream in("/proc/loadavg");
  std::string one = "?", five = "?", fifteen = "?";
  in >> one >> five >> fifteen;
  std::printf("load average at %s: %s, %s, %s (%ld CPUs online)\n", when, one.c_str(), five.c_str(), fifteen.c_str(),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);
}

std::vector<size_t> roundOrder(size_t count, size_t round) {
  std::vector<size_t> order;
  for (size_t i = 0; i < count; ++i) order.push_back((round + i) % count);
  return order;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double cpuClockSeconds(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace benchsupport
