// The texts of the check and repair jobs: each looked up by number in section "TS" of
// the language file, with its English default; and their filling.
#pragma once

#include <string>
#include <vector>

namespace checktext {

// The text with that number (3 to 38, 41, 42, 44 to 54); the empty text for a number without one.
std::string text(int number);

// Fills a text: each printf directive ("%s", "%d", "%x", "%08x", "%ls", ...) takes the
// next argument as it stands, each "%N%" the N-th argument (from 1); "%%" is a percent
// sign. Directives without an argument are left out; nothing else is read from the
// text, so a translated text cannot make the filling read what is not there.
std::string fill(const std::string& format, const std::vector<std::string>& args);

}  // namespace checktext
