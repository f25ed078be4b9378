// The child of the upgrade's kill campaign: upgrades the document folders of one
// archive root (format 7.0, the campaign's database), and with "rollback" rolls the
// whole upgrade back at its end, as the administrator's Yes would. With a point number N
// and a delay it is killed (SIGKILL, from a thread of its own) that many microseconds
// after the N-th change on disk starts; without them it runs to its end and writes
// "points <count of changes>". Exit status 0 when the run ended as asked.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "UpgradeKillFixture.h"
#include "platform/ResultCodes.h"

namespace {

class Failing : public Transaction::Op {
 public:
  HRESULT mhDo(ProgressCallback*) override { return E_FAIL; }
  void mhUndo() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: upgrade_kill_child ROOT upgrade|rollback [POINT DELAY-US]\n");
    return 2;
  }
  const long killPoint = argc > 4 ? std::atol(argv[3]) : 0;
  const long delayUs = argc > 4 ? std::atol(argv[4]) : 0;
  static std::atomic<long> points{0};
  CVUpgradeNS::gvSetUpgradeFaultHookForTests([killPoint, delayUs](const std::string&) {
    if (++points == killPoint)
      std::thread([delayUs] {
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        ::raise(SIGKILL);
      }).detach();
    return 0;
  });
  const std::string root = argv[1];
  const bool rollback = std::string(argv[2]) == "rollback";
  upgradekill::Database db;
  CVUpgradeNS::UpgradeErrors errors(nullptr, "Campaign");
  Transaction queue;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory() && name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    CVUpgradeNS::gvQueueUpgradeSteps(root + "/" + name, 7, 0, &db, queue, CVUpgradeNS::kArchiveFolder, &errors);
  if (rollback) queue.mvAdd(std::make_unique<Failing>());
  const HRESULT hr = gvRunOpQueue(queue, nullptr);
  std::printf("points %ld\n", points.load());
  if (!errors.moFailedFolders().empty()) return 3;
  return hr == (rollback ? E_FAIL : S_OK) ? 0 : 1;
}
