// The one place where a path given to the archive classes becomes a path this
// process can use. A local path is absolute ("/..."; backslashes count as "/").
// A network path ("\\host\share\..." or "//host/share/...") is not reachable from
// here yet and is refused, as is a relative path, an empty one, one holding NUL and
// one longer than PATH_MAX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// True with the usable path in `usable`; false when the path is not usable.
bool gbMakeUsablePath(const std::string& given, std::string& usable);

// True when the text can be one component of a file name in a folder: not empty, no
// "/", "\", ":", NUL or other control character, and not "." or "..".
bool gbIsSafeNameComponent(const std::string& text);

// The document id that a document folder's name starts with: its leading hexadecimal
// digits (either case). False when there are none or the number passes 32 bits.
bool gbParseDocumentId(std::string_view folderName, uint32_t& id);
