// The child of the upgrade's kill campaign: upgrades the document folders of one
// archive root (format 7.0, the campaign's database), and with "rollback" rolls the
// whole upgrade back at its end, as the administrator's Yes would. It writes "ready"
// once the steps are queued. Exit status 0 when the run ended as asked.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
    std::fprintf(stderr, "usage: upgrade_kill_child ROOT upgrade|rollback\n");
    return 2;
  }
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
  (void)!::write(1, "ready\n", 6);
  const HRESULT hr = gvRunOpQueue(queue, nullptr);
  if (!errors.moFailedFolders().empty()) return 3;
  return hr == (rollback ? E_FAIL : S_OK) ? 0 : 1;
}
