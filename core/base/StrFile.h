// The server library's string table: texts shown to users, looked up by section and
// number, loaded from the product's language files (".Lan").
//
// Language file format. A file is UTF-16LE starting with the byte-order mark FF FE, or,
// without that mark, text in the ANSI code page kAnsiCodePage. It is a sequence of
// tokens separated by white space (tab, carriage return, line feed, space):
//   {comment}        ignored, may span lines, must be closed before the end of the text
//   §                section mark; the next token must be a bracket text (the name)
//   123              an entry number; must be followed by white space or the end of the text
//   [text]           bracket text: any characters up to the next "]", line breaks included
//   (text)           parenthesis text: any characters up to the next ")"
// Entries are "number [text]" (a text) or "number (other number) [section]" (a reference
// to the text of that number in that section). A section named again, in the same or a
// later file, is continued; a number may occur once per section.
//
// Limits of our own: the content of a token (the digits of a number, the characters
// between the brackets or parentheses) holds at most kMaxTokenChars UTF-16 units; a
// longer token is a syntax error (3), and so is a bracket or parenthesis text that is not
// closed before the end of the text. A NUL character between tokens or inside a bracket
// or parenthesis text is a syntax error too (NULs at the very end of the file are
// padding and ignored). A number or reference that does not fit in int32 is a syntax
// error. Comments have no length limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

class StrFile {
 public:
  // One section: texts and references by number. A number is in at most one of them.
  class Section {
   public:
    virtual ~Section() = default;
    bool mbHolds(int32_t number) const { return texts.count(number) != 0 || references.count(number) != 0; }

    std::map<int32_t, std::string> texts;
    // number -> (number in the other section, the other section's name)
    std::map<int32_t, std::pair<int32_t, std::string>> references;
  };

  // Kinds of the tokens miNextToken returns (comments are skipped there).
  enum class Token { SectionMark, Number, BracketText, ParenText };

  // Results of miLoadFile, miNextToken and miOpenSection.
  enum : int {
    kOk = 0,
    kCannotOpen = 1,
    kCannotRead = 2,
    kEndOfText = 2,  // miNextToken only
    kSyntaxError = 3,
    kDuplicateNumber = 4,
    kOpenComment = 5,
    kEndAfterNumber = 6,
  };

  // Language files without a byte-order mark are written in the Windows ANSI code page
  // of Western Europe, the one our language files have always been made in.
  static constexpr const char* kAnsiCodePage = "windows-1252";
  // The longest token content, in UTF-16 units (the loader's token buffer holds 4096).
  static constexpr size_t kMaxTokenChars = 4095;
  // A language file larger than this is not read (result 2).
  static constexpr size_t kMaxFileBytes = 64u * 1024 * 1024;
  // The word in text entries that stands for the product's display name.
  static constexpr std::string_view kProductWord = "Velloran";

  // Where the tokenizer stands in a decoded text.
  struct Position {
    std::u16string_view text;
    size_t offset = 0;
  };

  // The replacement text is the product display name read from the registry
  // (mzReadProductDisplayName).
  StrFile();
  // A table with the given replacement text; empty means no replacement.
  explicit StrFile(std::string replacementText);
  virtual ~StrFile();
  StrFile(const StrFile&) = delete;
  StrFile& operator=(const StrFile&) = delete;

  // Loads one language file into the table: 0, or the error result of the list above.
  // Entries read before an error stay in the table. Loads are serialised; lookups may
  // run while a load goes on.
  int miLoadFile(const std::string& path);
  // The same for the bytes of a language file that the caller has read.
  int miLoadBytes(std::string_view bytes);

  // Reads one token at the position (skipping white space and comments) into `token`
  // (the content without its brackets) and moves the position past it.
  // 0, 2 at the end of the text, 3 for a character that starts no token, a number not
  // followed by white space, an unclosed or too long bracket or parenthesis text,
  // 5 for an unclosed comment.
  int miNextToken(Position& pos, std::u16string& token, Token& kind);
  // Reads the bracket text after a section mark and makes that section current,
  // creating it when new: 0; 3 when the next token is not a bracket text; 5 for an
  // unclosed comment before it.
  int miOpenSection(Position& pos, std::u16string& token);

  // The text of a number in a section, following references; null when there is none,
  // when a reference leads nowhere, or when a chain of references comes back to an entry
  // it has passed. The text stays valid as long as the table.
  const std::string* mpzLookup(std::string_view section, int32_t number) const;

  const std::string& mzGetReplacement() const { return replacement_; }
  // The loader's line (line feeds seen plus one) where the last load stopped.
  int32_t miGetLine() const { return line_; }
  int32_t miGetCurrentNumber() const { return currentNumber_; }
  bool mbHasSection(std::string_view name) const;

  // The product display name: the default value (REG_SZ) of the product key under
  // HKEY_LOCAL_MACHINE, else under HKEY_CURRENT_USER; empty when neither holds a text.
  static std::string mzReadProductDisplayName();

 private:
  // Decodes a language file's bytes (by their byte-order mark) and parses them.
  int miDecodeAndParse(std::string_view bytes);
  int miParse(std::u16string_view text);
  void mvCountLines(std::u16string_view part);
  std::string mzApplyReplacement(std::string text) const;

  mutable std::shared_mutex tableLock_;  // guards sections_
  std::mutex loadLock_;                  // one load at a time
  std::map<std::string, std::unique_ptr<Section>, std::less<>> sections_;
  int32_t line_ = 1;
  int32_t currentNumber_ = -1;
  Section* currentSection_ = nullptr;
  std::string replacement_;
};

// The process-wide string table of the server library, made on first use (the
// replacement text is read from the registry then).
StrFile* gpoGetStrFile();

// Loads the language files of one application into the table: "<folder><application>_
// <language>.Lan", then "<folder>StrWnd_<language>.Lan" (texts shared by all
// applications). The application name defaults (null) to the executable's file name
// without extension. The folder is the language-file folder of the product folders when
// `useProductFolders` is set, else `folder`, else the executable's folder. The language
// defaults (empty) to the user's `Language` value, then "GB". True when the
// application's own file loaded without error.
bool gvInitStringManager(StrFile* table, const char* applicationName, const char* folder, bool useProductFolders,
                         const std::string& language);

// The text with that number in section "TS" of the process-wide table, or the default
// (null means empty) when there is none or the lookup fails in any way.
std::string gpzTranslate(int32_t number, const char* defaultText);
