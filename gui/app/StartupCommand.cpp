/*
 * Turns a command line into a StartupCommand without acting on it. A line held as one text goes
 * through tokenize, which repeats nextToken; an argument that is already separate can be cleaned
 * with argumentToken. parseStartupCommand then reads the mode from the second token, passing over
 * the first, and looks at further tokens only for /setupsilent.
 */
#include "app/StartupCommand.h"

#include "platform/Text.h"

namespace gui::app {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool same(const std::string& a, const char* b) { return plat::iequals(a, b); }

}  // namespace

// The return value, not the token, tells the end, because "" is a token that is empty. A quote
// opens a quoted token only at its start, and one left unclosed takes the rest of the text.
bool nextToken(const std::string& text, size_t& pos, std::string& token) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
  if (pos >= text.size()) return false;
  if (text[pos] == '"') {
    const size_t close = text.find('"', pos + 1);
    if (close == std::string::npos) {
      token = text.substr(pos + 1);
      pos = text.size();
    } else {
      token = text.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    }
    return true;
  }
  size_t end = pos;
  while (end < text.size() && !isBlank(text[end])) ++end;
  token = argumentToken(text.substr(pos, end - pos));
  pos = end;
  return true;
}

std::vector<std::string> tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (std::string token; nextToken(text, pos, token);) tokens.push_back(token);
  return tokens;
}

// Each end loses at most one quote, independently of the other: "ab gives ab. The second test for
// empty is needed because a lone quote is already gone after the first step.
std::string argumentToken(const std::string& arg) {
  std::string token = arg;
  if (!token.empty() && token.front() == '"') token.erase(0, 1);
  if (!token.empty() && token.back() == '"') token.pop_back();
  return token;
}

StartupCommand parseStartupCommand(const std::vector<std::string>& tokens) {
  StartupCommand command;
  if (tokens.size() < 2) return command;
  const std::string& first = tokens[1];
  if (same(first, "/start")) {
    command.mode = Mode::Start;
  } else if (same(first, "/setup")) {
    command.mode = Mode::Setup;
  } else if (same(first, "--help") || same(first, "-h") || same(first, "/?") || same(first, "/help")) {
    command.mode = Mode::Help;
  } else if (same(first, "/setupsilent")) {
    command.mode = Mode::SetupSilent;
    for (size_t i = 2; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      const bool last = i + 1 >= tokens.size();
      // The next token is the value whatever it looks like: /data /sqllogin x stores /sqllogin as
      // the data folder and then passes over x.
      const std::string value = last ? std::string() : tokens[i + 1];
      std::string* target = nullptr;
      if (same(t, "/data"))
        target = &command.dataFolder;
      else if (same(t, "/sqllogin"))
        target = &command.sqlLogin;
      else if (same(t, "/adminpwdfile"))
        target = &command.adminPasswordFile;
      else if (same(t, "/sqlpwdfile"))
        target = &command.sqlPasswordFile;
      else if (same(t, "/adminpwd") || same(t, "/sqlpwd")) {
        // An empty value, which is also what an option in last place gets, carries no password and
        // is passed over.
        if (!value.empty()) {
          command.mode = Mode::Refused;
          command.problem =
              "Passwords are not taken from the command line, where every user of this "
              "computer can read them. Give " +
              std::string(same(t, "/adminpwd") ? "/adminpwdfile" : "/sqlpwdfile") +
              " FILE (a file only you can read, mode 0600) or " +
              (same(t, "/adminpwd") ? "/adminpwdfile" : "/sqlpwdfile") + " - (standard input) instead.";
          return command;
        }
        if (!last) ++i;
        continue;
      }
      if (!target) continue;
      *target = value;
      if (!last) ++i;
    }
  }
  return command;
}

}  // namespace gui::app
