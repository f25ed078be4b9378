// The configuration program's privileged helper (see app/PrivilegedHelper.h): the
// writes of the configuration program that need the service's rights, one verb per
// run, started by CorvaneGUI directly or through pkexec as the service account. It
// prints the result code as "0x%08X" and a line feed on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include "app/FolderRegistration.h"
#include "app/VaultTree.h"
#include "platform/Com.h"
#include "platform/CommandLine.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"

namespace {

const plat::CommandHelp kHelp = {
    "cvguihelper",
    "cvguihelper [--root DIR] remove-folder FOLDER",
    "The configuration program's helper for the settings it may change only with the "
    "service's rights. CorvaneGUI starts it; it prints the result code in hex.",
    {{"remove-folder", "FOLDER",
      "remove the registration of an archive folder such as '<local>\\Archives' (nothing on disk); "
      "refused while it or a folder below it holds a vault of any version"}},
    "exit status: 0 done, 1 refused or failed (the code on standard output), 2 usage error.",
};

int answer(HRESULT hr) {
    std::printf("0x%08X\n", static_cast<unsigned>(hr));
    return hr == S_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    plat::useStateRootUmask();  // what this tool makes in a state root is private
    const std::vector<plat::CommandOption> options = {plat::stateRootOption()};
    std::vector<std::string> operands;
    std::string problem;
    if (!plat::parseCommandLine(argc, argv, options, plat::OperandOrder::Anywhere, operands, problem, kHelp)) {
        std::fprintf(stderr, "cvguihelper: %s\n", problem.c_str());
        return 2;
    }
    if (operands.size() != 2 || operands[0] != "remove-folder") {
        std::fprintf(stderr, "usage: %s\n", kHelp.usage);
        return 2;
    }
    if (!gui::app::isFolderPath(operands[1])) return answer(E_INVALIDARG);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::string error;
    HRESULT hr = E_POINTER;
    {
        plat::ComPtr<IZLControl> control = gui::app::VaultTree::createControl(error);
        if (control) hr = gui::app::removeFolderRegistration(control.get(), operands[1]);
    }
    CoUninitialize();
    if (!error.empty()) std::fprintf(stderr, "cvguihelper: %s\n", error.c_str());
    return answer(hr);
}
