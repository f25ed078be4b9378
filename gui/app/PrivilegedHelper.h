#pragma once
// The one path of the configuration program's writes that need the service's rights.
//
// The program runs as the administrator's own user. The registry and the secret store
// of an installed server belong to the service account (files of its state root that
// only it may write), so the writes go through a small helper program, cvguihelper,
// that knows a fixed set of verbs and checks its arguments; today one verb,
// "remove-folder FOLDER" (Delete Folder). The program starts it as a separate process:
//   - directly, when this user may write the state root's registry already (a state
//     root of the administrator's own, as ./scripts/run.sh makes);
//   - else through pkexec as the owner of the registry (the service account), so polkit
//     asks for the administrator's password and the helper runs with the service's
//     rights, never as root.
// The helper's answer is one line on its standard output, the result code in hex.
#include <string>
#include <vector>

#include "platform/Types.h"

namespace gui::app {

class PrivilegedWrites {
public:
    virtual ~PrivilegedWrites() = default;
    virtual HRESULT removeFolder(const std::string& folderPath) = 0;
};

class PrivilegedHelper final : public PrivilegedWrites {
public:
    // `helper`: the helper program (cvguihelper beside this program); `stateRoot`: the
    // state root it works on (pkexec passes no environment, so it goes as --root).
    PrivilegedHelper(std::string helper, std::string stateRoot, std::string pkexec = "/usr/bin/pkexec");

    HRESULT removeFolder(const std::string& folderPath) override;

    // The program and arguments of one run of the helper.
    std::vector<std::string> commandFor(const std::vector<std::string>& verb) const;

private:
    HRESULT run(const std::vector<std::string>& verb);

    std::string helper_, stateRoot_, pkexec_;
};

// The helper's answer: "0x" and eight hex digits, a line feed; E_UNEXPECTED for anything
// else.
HRESULT parseHelperAnswer(const std::string& text);

}  // namespace gui::app
