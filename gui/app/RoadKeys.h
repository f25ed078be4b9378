#pragma once
// What the privileged road may change in the registry of a server's state root: the
// keys and value names the configuration program's dialogs write, and nothing else.
// The helper (tools/cvguihelper.cpp) checks every entry of a change against this list
// before it writes any, so a process that reaches the helper can change only settings
// the dialogs could change, never the keys that name programs or libraries (component
// classes, the service's own paths) or another account's hive.
//
// The list lives here alone; a catalogue of the server's settings can replace it by
// answering the same question.
#include "platform/Registry.h"

namespace gui::app {

// True when `change` (a key made or removed, a value set or removed; paths as
// "HKEY_LOCAL_MACHINE\..."; names without regard to case) is one the road carries.
bool roadMayChange(const plat::RegChange& change);

}  // namespace gui::app
