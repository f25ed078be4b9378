// The shell scripts that set up a state root (scripts/run.sh, scripts/two-servers.sh,
// packaging/corvane-prepare.in) cannot include the settings catalogue: they name the
// server key, its sub-keys and the values they read and write with cvreg. These cases
// read the scripts as text and hold each of those names against the catalogue, so a
// value renamed or retyped there fails here instead of leaving a script writing a value
// that no program reads.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"

namespace {

using namespace settings;

const char* const kScripts[] = {"scripts/run.sh", "scripts/two-servers.sh", "packaging/corvane-prepare.in"};

std::string readSource(const std::string& path) {
  std::ifstream in(std::string(CV_SOURCE_DIR) + "/" + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitKey(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Whether the parts of a script's key below the server key fit a key pattern of an
// entry: literal parts equal (case ignored), "*" any one part, "**" the rest.
bool fitsPattern(const std::vector<std::string>& parts, const std::string& pattern) {
  const std::vector<std::string> wanted = splitKey(pattern);
  size_t i = 0;
  for (; i < wanted.size(); ++i) {
    if (wanted[i] == "**") return parts.size() > i;
    if (i >= parts.size()) return false;
    if (wanted[i] != "*" && !plat::asciiIEquals(wanted[i], parts[i])) return false;
  }
  return i == parts.size();
}

bool isCataloguedKey(const std::vector<std::string>& parts) {
  if (parts.empty()) return true;
  for (const Setting* s : gaAllSettings())
    if (s->root == Root::kServer)
      for (size_t k = 0; s->keys[k]; ++k)
        if (fitsPattern(parts, s->keys[k])) return true;
  return false;
}

ValueKind kindOfType(const std::string& type) {
  if (type == "REG_DWORD") return ValueKind::kDword;
  if (type == "REG_MULTI_SZ") return ValueKind::kMultiString;
  if (type == "REG_BINARY") return ValueKind::kBinary;
  return ValueKind::kString;
}

// The value names a script spells: after "/v", as reg_value's third operand, and in the
// sed patterns that pick a value out of cvreg's answer; with the type when it says one.
struct Named {
  std::string script, name, type;
};

std::vector<Named> valueNamesOf(const char* script) {
  const std::string text = readSource(script);
  std::vector<Named> out;
  const std::regex patterns[] = {
      std::regex(R"re(/v ([A-Za-z][A-Za-z0-9_]*)(?: /t (REG_[A-Z_]+))?)re"),
      std::regex(R"re(reg_value "[^"]*" "[^"]*" ([A-Za-z][A-Za-z0-9_]*)()\b)re"),
      std::regex(R"re(s/\^ \*([A-Za-z][A-Za-z0-9_]*) \*(REG_[A-Z_]+))re"),
  };
  for (const std::regex& pattern : patterns)
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
      out.push_back({script, (*it)[1].str(), (*it)[2].str()});
  return out;
}

TEST(ScriptSettings, TheServerKeyOfEachScriptIsTheCataloguesRoot) {
  const std::regex definition(R"re(server_key='HKLM\\([^']*)')re");
  for (const char* script : kScripts) {
    SCOPED_TRACE(script);
    const std::string text = readSource(script);
    ASSERT_FALSE(text.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, definition));
    EXPECT_EQ(m[1].str(), kServerKey);
  }
}

TEST(ScriptSettings, EveryValueAScriptNamesIsCataloguedWithItsType) {
  size_t checked = 0;
  for (const char* script : kScripts) {
    for (const Named& n : valueNamesOf(script)) {
      SCOPED_TRACE(n.script + ": " + n.name + " " + n.type);
      bool named = false, typed = n.type.empty();
      for (const Setting* s : gaAllSettings()) {
        // The scripts pick values out of cvreg's answer by their spelling: the case counts.
        if (n.name != s->value) continue;
        named = true;
        typed = typed || s->kind == kindOfType(n.type);
      }
      EXPECT_TRUE(named) << "not in the catalogue (or spelled otherwise there)";
      EXPECT_TRUE(typed) << "the catalogue gives the value another type";
      ++checked;
    }
  }
  // run.sh and two-servers.sh name a dozen values between them.
  EXPECT_GE(checked, 12u);
}

TEST(ScriptSettings, EveryKeyAScriptNamesBelowTheServerKeyIsCatalogued) {
  // "$server_key\..." and "$server_key\\..." (inside a double-quoted word or not).
  const std::regex path(R"re(\$server_key((?:\\\\?[^\\"\s)]+)+))re");
  size_t checked = 0;
  for (const char* script : kScripts) {
    const std::string text = readSource(script);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), path); it != std::sregex_iterator(); ++it) {
      const std::vector<std::string> parts = splitKey((*it)[1].str());
      SCOPED_TRACE(std::string(script) + ": " + (*it)[0].str());
      EXPECT_TRUE(isCataloguedKey(parts));
      ++checked;
    }
  }
  EXPECT_GE(checked, 4u);
}

// The matcher itself: a key that no entry has is refused.
TEST(ScriptSettings, AKeyOfNoEntryIsRefused) {
  EXPECT_TRUE(isCataloguedKey({"CanCreate"}));
  EXPECT_TRUE(isCataloguedKey({"Vaults", "$vault"}));
  EXPECT_TRUE(isCataloguedKey({"Computers", "<local>", "Archives"}));
  EXPECT_FALSE(isCataloguedKey({"CanCreat"}));
  EXPECT_FALSE(isCataloguedKey({"Vaults", "$vault", "Nothing"}));
}

}  // namespace
