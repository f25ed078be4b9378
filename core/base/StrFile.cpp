/*
 * Loads numbered texts, grouped in named sections, from language files and finds them by section
 * and number. A load decodes the bytes to UTF-16, and miParse walks them with miNextToken, storing
 * under each number either a text or a reference to another entry; mpzLookup follows the
 * references only when asked. loadLock_ keeps loads apart and covers their progress fields, while
 * tableLock_ guards the sections that lookups share. gvInitStringManager chooses language and
 * folder and loads two files into one table, which gpzTranslate reads with a built-in text to fall
 * back on.
 */
#include "base/StrFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <set>
#include <vector>

#include "Registry.h"
#include "RegistryHelpers.h"
#include "SettingsCatalogue.h"
#include "SettingsLight.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

constexpr char16_t kSectionMark = u'\u00A7';  // "§"
constexpr const char* kDefaultLanguage = "GB";
constexpr size_t kMaxLanguageChars = 10;

bool isBlank(char16_t c) { return c == u'\t' || c == u'\r' || c == u'\n' || c == u' '; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Decimal digits only, within int32.
bool parseNumber(std::u16string_view digits, int32_t& value) {
  if (digits.empty()) return false;
  int64_t v = 0;
  for (char16_t c : digits) {
    if (!isDigit(c)) return false;
    v = v * 10 + (c - u'0');
    // Tested after each digit, so v cannot overflow however long the text is: 2147483647 passes,
    // 2147483648 is refused.
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  value = static_cast<int32_t>(v);
  return true;
}

// The number inside a parenthesis text; white space around the digits is allowed.
bool parseReferenceNumber(std::u16string_view text, int32_t& value) {
  size_t first = 0, last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return parseNumber(text.substr(first, last - first), value);
}

// Reads a whole file: 0, 1 when it cannot be opened, 2 when it cannot be read.
int readWholeFile(const std::string& path, std::string& bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StrFile::kCannotOpen;
  int err = plat::readAll(fd, bytes, StrFile::kMaxFileBytes);
  ::close(fd);
  return err == 0 ? StrFile::kOk : StrFile::kCannotRead;
}

// A REG_SZ value (up to its first NUL); false for a missing key or value or another type.
bool queryRegSz(HKEY root, const char* path, const char* name, std::string& text) {
  Registry key;
  return key.mbOpen(root, path, KEY_READ) && gbReadSzValue(key.hKey, name, text);
}

}  // namespace

StrFile::StrFile() : replacement_(mzReadProductDisplayName()) {}

StrFile::StrFile(std::string replacementText) : replacement_(std::move(replacementText)) {}

StrFile::~StrFile() = default;

// The machine's value comes before the user's, and an empty value counts as missing. With an empty
// result mzApplyReplacement leaves the texts as they are.
std::string StrFile::mzReadProductDisplayName() {
  std::string name;
  if (queryRegSz(HKEY_LOCAL_MACHINE, kProductKey, "", name) && !name.empty()) return name;
  if (queryRegSz(HKEY_CURRENT_USER, kProductKey, "", name) && !name.empty()) return name;
  return {};
}

bool StrFile::mbHasSection(std::string_view name) const {
  std::shared_lock lock(tableLock_);
  return sections_.find(name) != sections_.end();
}

void StrFile::mvCountLines(std::u16string_view part) {
  for (char16_t c : part)
    if (c == u'\n') ++line_;
}

// Skips blanks and comments in braces, then reads one token and moves `pos` past it. `token`
// receives the digits or the content without its brackets, and stays empty for a section mark.
// line_ grows with each line feed passed, so after a failure it tells how far the load came.
int StrFile::miNextToken(Position& pos, std::u16string& token, Token& kind) {
  const std::u16string_view t = pos.text;
  size_t i = pos.offset;
  token.clear();
  for (;;) {
    while (i < t.size() && isBlank(t[i])) {
      if (t[i] == u'\n') ++line_;
      ++i;
    }
    if (i >= t.size()) {
      pos.offset = i;
      return kEndOfText;
    }
    if (t[i] != u'{') break;
    // Comments do not nest: the first closing brace ends one, so in "{a {b} c}" the c is read as
    // text and fails.
    size_t end = i + 1;
    while (end < t.size() && t[end] != u'}' && t[end] != u'\0') ++end;
    mvCountLines(t.substr(i, end - i));
    if (end >= t.size() || t[end] != u'}') {
      pos.offset = end;
      return kOpenComment;
    }
    i = end + 1;
  }

  const char16_t c = t[i];
  if (c == kSectionMark) {
    kind = Token::SectionMark;
    pos.offset = i + 1;
    return kOk;
  }
  if (isDigit(c)) {
    // A number needs a blank or the end of the text behind it, so "12 [Open]" is read and
    // "12[Open]" is a syntax error.
    size_t end = i;
    while (end < t.size() && isDigit(t[end])) ++end;
    // The end of the text may follow a number: the loader reports that as result 6.
    if ((end < t.size() && !isBlank(t[end])) || end - i > kMaxTokenChars) {
      pos.offset = end;
      return kSyntaxError;
    }
    token.assign(t.substr(i, end - i));
    kind = Token::Number;
    pos.offset = end;
    return kOk;
  }
  if (c == u'[' || c == u'(') {
    const char16_t close = c == u'[' ? u']' : u')';
    // The content runs to the first closing character with no escape, so a bracket text cannot
    // hold "]". Braces, section marks and line feeds inside it are plain content.
    size_t end = i + 1;
    while (end < t.size() && t[end] != close && t[end] != u'\0') ++end;
    std::u16string_view content = t.substr(i + 1, end - i - 1);
    mvCountLines(content);
    if (end >= t.size() || t[end] != close || content.size() > kMaxTokenChars) {
      pos.offset = end;
      return kSyntaxError;
    }
    token.assign(content);
    kind = c == u'[' ? Token::BracketText : Token::ParenText;
    pos.offset = end + 1;
    return kOk;
  }
  pos.offset = i;
  return kSyntaxError;
}

int StrFile::miOpenSection(Position& pos, std::u16string& token) {
  Token kind = Token::SectionMark;
  int rc = miNextToken(pos, token, kind);
  if (rc == kOpenComment) return rc;
  // A text that ends right after the section mark is a syntax error here, not a normal end; only
  // an open comment keeps its own result.
  if (rc != kOk || kind != Token::BracketText) return kSyntaxError;
  std::string name = plat::utf16ToUtf8(token);
  std::unique_lock lock(tableLock_);
  auto found = sections_.find(name);
  // A name seen before, in this file or an earlier one, continues the same section. The Section
  // lives behind a pointer, so currentSection_ stays valid while the map grows.
  if (found == sections_.end()) found = sections_.emplace(std::move(name), std::make_unique<Section>()).first;
  currentSection_ = found->second.get();
  return kOk;
}

std::string StrFile::mzApplyReplacement(std::string text) const {
  if (replacement_.empty()) return text;
  size_t at = 0;
  while ((at = text.find(kProductWord, at)) != std::string::npos) {
    text.replace(at, kProductWord.size(), replacement_);
    // Continues behind the inserted text; a replacement that itself contains kProductWord would
    // otherwise be found again without end.
    at += replacement_.size();
  }
  return text;
}

int StrFile::miParse(std::u16string_view text) {
  // NULs at the end are padding of the file, not text.
  while (!text.empty() && text.back() == u'\0') text.remove_suffix(1);

  Position pos{text, 0};
  std::u16string token;
  token.reserve(kMaxTokenChars + 1);
  Token kind = Token::SectionMark;
  // After a section mark and "[TS]", "12 [Open]" stores a text, and "13 (12) [TS]" makes 13 a
  // reference to entry 12 of TS. A failure undoes nothing: entries stored before it stay in the
  // table.
  for (;;) {
    int rc = miNextToken(pos, token, kind);
    if (rc == kEndOfText) return kOk;
    if (rc != kOk) return rc;

    if (kind == Token::SectionMark) {
      rc = miOpenSection(pos, token);
      if (rc != kOk) return rc;
      continue;
    }
    if (kind != Token::Number) return kSyntaxError;

    int32_t number = 0;
    if (!parseNumber(token, number)) return kSyntaxError;
    // Set before the checks below, so that after a failure it names the entry that was being read.
    currentNumber_ = number;
    if (!currentSection_) return kSyntaxError;
    {
      // The lock is released between this check and the insertion further down; that works because
      // loadLock_ keeps every other load out meanwhile.
      std::shared_lock lock(tableLock_);
      if (currentSection_->mbHolds(number)) return kDuplicateNumber;
    }

    rc = miNextToken(pos, token, kind);
    if (rc == kEndOfText) return kEndAfterNumber;
    if (rc != kOk) return rc;
    if (kind == Token::BracketText) {
      // Converted before the exclusive lock is taken, so lookups wait only for the insertion.
      std::string value = mzApplyReplacement(plat::utf16ToUtf8(token));
      std::unique_lock lock(tableLock_);
      currentSection_->texts.emplace(number, std::move(value));
    } else if (kind == Token::ParenText) {
      int32_t target = 0;
      if (!parseReferenceNumber(token, target)) return kSyntaxError;
      rc = miNextToken(pos, token, kind);
      if (rc == kOpenComment) return rc;
      if (rc != kOk || kind != Token::BracketText) return kSyntaxError;
      std::string section = plat::utf16ToUtf8(token);
      std::unique_lock lock(tableLock_);
      currentSection_->references.emplace(number, std::make_pair(target, std::move(section)));
    } else {
      return kSyntaxError;
    }
  }
}

int StrFile::miLoadFile(const std::string& path) {
  std::lock_guard load(loadLock_);
  line_ = 1;
  currentNumber_ = -1;
  // Each load starts without a section, so a number ahead of the file's first section mark is a
  // syntax error instead of joining the last section of the previous file.
  currentSection_ = nullptr;

  std::string bytes;
  int rc = readWholeFile(path, bytes);
  if (rc != kOk) return rc;
  return miDecodeAndParse(bytes);
}

int StrFile::miLoadBytes(std::string_view bytes) {
  std::lock_guard load(loadLock_);
  line_ = 1;
  currentNumber_ = -1;
  currentSection_ = nullptr;
  if (bytes.size() > kMaxFileBytes) return kCannotRead;
  return miDecodeAndParse(bytes);
}

int StrFile::miDecodeAndParse(std::string_view bytes) {
  std::string utf8;
  // FF FE is the byte order mark of little-endian UTF-16 and is not passed on as text. Bytes
  // without it are read in kAnsiCodePage.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    utf8 = plat::fromUtf16le(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
  } else if (!plat::fromCodePage(kAnsiCodePage, bytes, utf8)) {
    return kCannotRead;
  }
  return miParse(plat::utf8ToUtf16(utf8));
}

// The pointer leads into the table and is used after the lock is released, so a stored text must
// not be changed or removed while callers may hold it.
const std::string* StrFile::mpzLookup(std::string_view section, int32_t number) const {
  std::shared_lock lock(tableLock_);
  // Every (section, number) pair passed; coming back to one of them ends the chain.
  std::set<std::pair<std::string_view, int32_t>> passed;
  // Views the caller's text first and then the section name inside a reference, which the shared
  // lock keeps in place during the walk.
  std::string_view name = section;
  for (;;) {
    // If 5 refers to 6 and 6 back to 5 in one section, the third round meets 5 again and returns
    // null.
    if (!passed.emplace(name, number).second) return nullptr;
    auto found = sections_.find(name);
    if (found == sections_.end()) return nullptr;
    const Section& s = *found->second;
    auto text = s.texts.find(number);
    if (text != s.texts.end()) return &text->second;
    auto ref = s.references.find(number);
    if (ref == s.references.end()) return nullptr;
    number = ref->second.first;
    name = ref->second.second;
  }
}

StrFile* gpoGetStrFile() {
  // Built on the first call, which C++ makes safe between threads; that call also reads the
  // display name from the registry.
  static StrFile table;
  return &table;
}

bool gvInitStringManager(StrFile* table, const char* applicationName, const char* folder, bool useProductFolders,
                         const std::string& language) {
  if (!table) return false;

  // 1. The language: the argument, else the user's choice, else "GB".
  std::string lang = kDefaultLanguage;
  if (!language.empty()) {
    lang = language;
  } else {
    std::string chosen;
    // A stored choice that is too long is passed over, leaving "GB".
    if (queryRegSz(HKEY_CURRENT_USER, kProductKey, settings::kLanguage.value, chosen) && !chosen.empty() &&
        plat::utf16Length(chosen) <= kMaxLanguageChars)
      lang = chosen;
  }
  // The language becomes part of a file name.
  if (!SettingsLight::mbIsUsableLanguage(lang)) lang = kDefaultLanguage;

  // 2. The executable's folder and name.
  std::string exe = plat::executablePath();
  size_t slash = exe.find_last_of('/');
  std::string exeFolder = slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
  std::string exeName = slash == std::string::npos ? exe : exe.substr(slash + 1);
  size_t dot = exeName.find_last_of('.');
  // Drops the last extension, as in "server.bin" to "server"; a name whose only dot comes first is
  // kept whole.
  if (dot != std::string::npos && dot > 0) exeName.resize(dot);
  std::string application = applicationName ? applicationName : exeName;

  // 3. The folder.
  // A folder that cannot be determined counts as not given, so no file is looked for
  // relative to the working folder or in "/".
  std::string dir;
  // The product's folder comes first, then the `folder` argument, then the executable's own
  // folder.
  if (useProductFolders) {
    SettingsLight settings;
    dir = settings.mvReadPaths(SettingsLight::kLanFileFolder);
  }
  if (dir.empty() && folder) dir = folder;
  if (dir.empty()) dir = exeFolder;
  if (dir.empty()) return false;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  dir += '/';

  // 4. The application's own file, then the texts shared by all applications.
  int rc = table->miLoadFile(dir + application + "_" + lang + ".Lan");
  // Loaded second, and its result does not affect the return value. Where it repeats a number of
  // the application's file in the same section, the application's entry stays and this load ends
  // there.
  table->miLoadFile(dir + "StrWnd_" + lang + ".Lan");
  return rc == StrFile::kOk;
}

// Looks in section "TS" and returns a copy, so the caller keeps no pointer into the table. A null
// default becomes an empty text.
std::string gpzTranslate(int32_t number, const char* defaultText) {
  try {
    if (const std::string* text = gpoGetStrFile()->mpzLookup("TS", number)) return *text;
  } catch (const std::exception&) {
    // A string table that cannot be read gives the built-in text: every caller has one.
  }
  return defaultText ? defaultText : "";
}
