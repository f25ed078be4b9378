// Where the setup's entry points tell the administrator that a stage failed.
#pragma once

#include <string>

namespace gui {
class Prompter;
}

// The prompter of the entry points' messages; null (the default) shows a message box
// when the process has a QApplication. The text always goes to standard error too.
void gvSetSetupPrompter(gui::Prompter* prompter);

// Says that the setup's answers could not be kept or applied, with the detail (which
// step failed and why; never a secret).
void gvTellSetupFailure(const std::string& detail);
