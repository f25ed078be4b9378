// Fault hooks of the file helpers (Files.h) for tests that stop or kill a writer at a
// given moment of a write, so that what a kill there leaves behind can be looked at and
// its clean-up tested. No program sets them.
#pragma once

namespace plat {

// While set, writeFileAtomic calls the hook with the path of its temporary file once the
// bytes are written and flushed there, before the temporary is renamed over the target
// (the moment a kill leaves the temporary behind). Null removes it.
using AtomicWriteHook = void (*)(const char* temporary);
void setAtomicWriteHookForTests(AtomicWriteHook hook);

}  // namespace plat
