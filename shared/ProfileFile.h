// Reader of a profile file (an INI-style settings file such as a vault's ".keshdb"),
// answering as the Windows profile-string functions do, because the settings files are
// written by tools that expect that reading:
// - a section starts at a line "[name]" (blanks around the line and the name ignored,
//   anything after "]" ignored); lines before the first section belong to no section;
// - a key line is "name = value"; blanks around the name and the value are dropped, and
//   a value wholly enclosed in a pair of matching single or double quotation marks
//   loses them; a line without "=" or whose first non-blank character is ";" is no key;
// - section and key names compare without regard to letter case; the first section of
//   a name is the one that counts, and in it the first key of a name;
// - a value is cut to the caller's buffer (bufferChars - 1 UTF-16 units, without
//   splitting a surrogate pair); a default text loses its trailing blanks.
// Lines end with CR LF, LF or CR. The bytes are UTF-16LE when they start with its byte
// order mark, else UTF-8 (with or without its mark), and when they are not valid UTF-8
// they are read as windows-1252 (the ANSI code page the files were written in).
// The file is read whole and at most kMaxProfileFileSize bytes of it are accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr size_t kMaxProfileFileSize = 1u << 20;

class ProfileFile {
 public:
  // Reads the file: 0, or the errno of the failure (EFBIG for a file over the limit).
  int mhLoad(const std::string& path);
  // Takes the bytes of a file.
  void mvParse(std::string_view bytes);

  // The value of a key of a section, quotation marks and blanks removed, whole; none
  // when the section or the key is missing.
  std::optional<std::string> moFind(std::string_view section, std::string_view key) const;

  // The value as GetPrivateProfileString gives it with a buffer of `bufferChars`
  // UTF-16 units: the value, or `defaultText` without trailing blanks when the key is
  // missing, cut to bufferChars - 1 units. A buffer of 0 gives the empty text.
  std::string mzGetString(std::string_view section, std::string_view key, std::string_view defaultText,
                          size_t bufferChars) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  std::vector<Section> sections_;
};
