// The content filter contract of the desktop search: an indexer hands a file to the
// filter of its type and pulls the file's text from it chunk by chunk.
//
// A filter is an in-process COM class that answers IPersistFile (Load names the file)
// and IFilter (Init, then GetChunk/GetText until FILTER_E_END_OF_CHUNKS). Filters are
// found through the classes root, as the filter libraries' self-registration writes it:
//   .<ext>\PersistentHandler                              default = {handler}
//   CLSID\{handler}\PersistentAddinsRegistered\{IFilter}  default = {filter class}
//   CLSID\{filter class}\InprocServer32                   default = the library
// Text at this interface is UTF-8; a chunk's text never ends inside a character.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Com.h"
#include "platform/ResultCodes.h"
#include "platform/Types.h"

using PROPID = ULONG;
using LCID = ULONG;

// What a chunk holds.
enum CHUNKSTATE : ULONG { CHUNK_TEXT = 0x1, CHUNK_VALUE = 0x2, CHUNK_FILTER_OWNED_VALUE = 0x4 };
// How a chunk relates to the one before it.
enum CHUNK_BREAKTYPE : ULONG { CHUNK_NO_BREAK = 0, CHUNK_EOW = 1, CHUNK_EOS = 2, CHUNK_EOP = 3, CHUNK_EOC = 4 };

// Init flags.
constexpr ULONG IFILTER_INIT_CANON_PARAGRAPHS = 0x1;
constexpr ULONG IFILTER_INIT_HARD_LINE_BREAKS = 0x2;
constexpr ULONG IFILTER_INIT_APPLY_INDEX_ATTRIBUTES = 0x10;
constexpr ULONG IFILTER_INIT_APPLY_OTHER_ATTRIBUTES = 0x20;
// Init answer flags.
constexpr ULONG IFILTER_FLAGS_OLE_PROPERTIES = 0x1;

constexpr ULONG PRSPEC_LPWSTR = 0;
constexpr ULONG PRSPEC_PROPID = 1;

struct PROPSPEC {
  ULONG ulKind = PRSPEC_PROPID;
  PROPID propid = 0;  // with PRSPEC_PROPID
  std::string name;   // with PRSPEC_LPWSTR
};

struct FULLPROPSPEC {
  GUID guidPropSet{};
  PROPSPEC psProperty;
};

// The property that ordinary text chunks carry: the storage property set's contents.
inline constexpr GUID PSGUID_STORAGE{0xB725F130, 0x47EF, 0x101A, {0xA5, 0xF1, 0x02, 0x60, 0x8C, 0x9E, 0xEB, 0xAC}};
constexpr PROPID PID_STG_CONTENTS = 0x13;

struct STAT_CHUNK {
  ULONG idChunk = 0;
  CHUNK_BREAKTYPE breakType = CHUNK_NO_BREAK;
  CHUNKSTATE flags = CHUNK_TEXT;
  LCID locale = 0;
  FULLPROPSPEC attribute;
  ULONG idChunkSource = 0;
  ULONG cwcStartSource = 0;
  ULONG cwcLenSource = 0;
};

struct FILTERREGION {
  ULONG idChunk = 0;
  ULONG cwcStart = 0;
  ULONG cwcExtent = 0;
};

// A property value of a value chunk (text values only).
struct PROPVARIANT {
  std::string text;
};

struct IFilter : IUnknown {
  virtual HRESULT Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags) = 0;
  virtual HRESULT GetChunk(STAT_CHUNK* pStat) = 0;
  // Copies up to *pcchBuffer bytes of the current chunk's text and sets *pcchBuffer to
  // the count copied: S_OK, FILTER_S_LAST_TEXT when the chunk's text is complete,
  // FILTER_E_NO_MORE_TEXT when nothing was left, FILTER_E_NO_TEXT for a value chunk.
  virtual HRESULT GetText(ULONG* pcchBuffer, char* buffer) = 0;
  // The value of a value chunk, allocated with new; the caller deletes it.
  virtual HRESULT GetValue(PROPVARIANT** ppPropValue) = 0;
  virtual HRESULT BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) = 0;
};
PLAT_DECLARE_IID(IFilter, 0x89BCB740, 0x6119, 0x101A, 0xBC, 0xB7, 0x00, 0xDD, 0x01, 0x06, 0x55, 0xAF);

struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* pClassID) = 0;
};
PLAT_DECLARE_IID(IPersist, 0x0000010C, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IPersistFile : IPersist {
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(const std::string& fileName, DWORD mode) = 0;
  virtual HRESULT Save(const std::string& fileName, BOOL remember) = 0;
  virtual HRESULT SaveCompleted(const std::string& fileName) = 0;
  // The loaded file's name as Load was given it.
  virtual HRESULT GetCurFile(std::string& fileName) = 0;
};
PLAT_DECLARE_IID(IPersistFile, 0x0000010B, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Finds the filter registered for the file's extension, creates it, loads the file
// into it and hands out its IUnknown (*out, one reference). REGDB_E_CLASSNOTREG when
// the extension has no filter; otherwise the creation's or Load's result, with the
// error information Load left on the thread.
HRESULT LoadIFilter(const std::string& path, IUnknown* outer, void** out);

namespace plat {

// The filter class registered for a file extension (".txt"; compared without regard
// to case, like every registry name). False when there is none.
bool filterClassForExtension(const std::string& extension, CLSID& clsid);
// The extension LoadIFilter looks up for a path: from the last dot of its last part on
// (".pdf" for "/a/x.pdf"), empty when that part has no dot.
std::string filterExtensionOf(const std::string& path);
// What to tell a user when LoadIFilter answers REGDB_E_CLASSNOTREG for a file type: that
// no filter serves the type (named, or "files without an extension") and how to get one.
// One sentence, no final full stop, for tools and filters that pass the failure on.
std::string noFilterRegisteredText(const std::string& extension);

// Registers a filter class as the filter of an extension: the extension's persistent
// handler and the handler's filter entry (see the top of this file).
HRESULT registerFilterForExtension(const std::string& extension, const CLSID& handler,
                                   const std::string& handlerDescription, const CLSID& filterClass);

// Removes what registerFilterForExtension wrote; the extension's handler entry only
// while it still names this handler. SELFREG_E_CLASS when something stays.
HRESULT unregisterFilterForExtension(const std::string& extension, const CLSID& handler);

}  // namespace plat
