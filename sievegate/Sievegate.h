// The gzip filter of the desktop search: the filter of ".gz" files. Load unpacks the
// file into a temporary copy that keeps the inner extension (report.txt.gz gives a
// copy ending in ".txt"), asks for the filter of that type and passes every IFilter
// call on to it; the copy is deleted when the object lets go of it.
//
// The copies live in a folder of the calling account's own (mode 0700) below the
// temporary folder, are created exclusively and never through a link. The unpacked size
// and the nesting of gzip files inside gzip files are bounded (FILTER_E_TOO_BIG).
//
// A failed Load leaves a description on the thread: the inner filter's own when it left
// one; when no filter is registered for the inner type (REGDB_E_CLASSNOTREG), a text
// naming that type and how to register a filter for it; otherwise "Failed to open file
// <name>.".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Com.h"
#include "platform/Filter.h"

// {41F15EA0-2D7A-4C6D-9CDD-DA31F336BE86}
inline constexpr CLSID CLSID_Sievegate{0x41F15EA0, 0x2D7A, 0x4C6D, {0x9C, 0xDD, 0xDA, 0x31, 0xF3, 0x36, 0xBE, 0x86}};
// The persistent handler of ".gz": {488DAE7A-A725-4411-84B8-1572E9D85534}
inline constexpr CLSID CLSID_SievegatePersistentHandler{
    0x488DAE7A, 0xA725, 0x4411, {0x84, 0xB8, 0x15, 0x72, 0xE9, 0xD8, 0x55, 0x34}};
// {E1AEA399-95E7-417B-AF65-D8F81ECBFA92}
inline constexpr GUID APPID_Sievegate{0xE1AEA399, 0x95E7, 0x417B, {0xAF, 0x65, 0xD8, 0xF8, 0x1E, 0xCB, 0xFA, 0x92}};
// {5549BD60-8F5A-4F94-90AF-3EB493AAE527}
inline constexpr GUID LIBID_VelloranSievegateLib{
    0x5549BD60, 0x8F5A, 0x4F94, {0x90, 0xAF, 0x3E, 0xB4, 0x93, 0xAA, 0xE5, 0x27}};

struct IPropertyStorage;
PLAT_DECLARE_IID(IPropertyStorage, 0x00000138, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
struct IPropertySetStorage;
PLAT_DECLARE_IID(IPropertySetStorage, 0x0000013A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

namespace sievegate {

struct Limits {
  uint64_t maxExpandedBytes = 512ull << 20;  // per file
  int maxNesting = 4;                        // gzip files inside gzip files, the outer one included
};
// The limits in force (process-wide). Tests lower them through setLimits.
Limits limits();
void setLimits(const Limits& l);

// The folder of this account's temporary copies, made (0700) when missing. Empty when
// it cannot be made or what is there is not a folder of this account's alone.
std::string privateTempFolder();

}  // namespace sievegate

class CSievegate : public plat::ComObject<CSievegate, IPersistFile, IFilter> {
 public:
  CSievegate() = default;

  // The property-storage interfaces are answered by the inner filter.
  HRESULT QueryInterface(REFIID iid, void** out) override;

  // IPersist / IPersistFile
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(const std::string& fileName, DWORD mode) override;
  HRESULT Save(const std::string&, BOOL) override { return E_ACCESSDENIED; }
  HRESULT SaveCompleted(const std::string&) override { return S_OK; }
  HRESULT GetCurFile(std::string& fileName) override;

  // IFilter: passed on to the inner filter; FILTER_E_ACCESS while there is none.
  HRESULT Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags) override;
  HRESULT GetChunk(STAT_CHUNK* pStat) override;
  HRESULT GetText(ULONG* pcchBuffer, char* buffer) override;
  HRESULT GetValue(PROPVARIANT** ppPropValue) override;
  HRESULT BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;

  // The temporary copy's full path (empty when there is none).
  std::string temporaryName();

 private:
  friend class plat::ComObject<CSievegate, IPersistFile, IFilter>;
  ~CSievegate() override;

  // Forgets the inner filter, deletes the temporary copy, clears both names.
  void cleanUp();
  HRESULT loadLocked(const std::string& fileName, std::string& description);

  std::recursive_mutex lock_;
  std::string loadedName_;
  std::string tempName_;
  plat::ComPtr<IFilter> inner_;
};
