// The filter of plain text files (".txt"): the file's UTF-8 text in chunks of at most
// kChunkBytes, each ending on a character boundary.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/Com.h"
#include "platform/Filter.h"

// {E23116CC-37DC-4821-A3E0-8A010C2C47FF}
inline constexpr CLSID CLSID_TextFilter{0xE23116CC, 0x37DC, 0x4821, {0xA3, 0xE0, 0x8A, 0x01, 0x0C, 0x2C, 0x47, 0xFF}};
// The persistent handler of ".txt": {0CFCED07-8D1D-491D-96F7-766148101043}
inline constexpr CLSID CLSID_TextFilterPersistentHandler{
    0x0CFCED07, 0x8D1D, 0x491D, {0x96, 0xF7, 0x76, 0x61, 0x48, 0x10, 0x10, 0x43}};

class CTextFilter : public plat::ComObject<CTextFilter, IPersistFile, IFilter> {
 public:
  static constexpr size_t kChunkBytes = 64 * 1024;
  // Larger files are refused (FILTER_E_TOO_BIG): the text is held in memory.
  static constexpr size_t kMaxFileBytes = 512u << 20;

  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override { return S_FALSE; }
  HRESULT Load(const std::string& fileName, DWORD mode) override;
  HRESULT Save(const std::string&, BOOL) override { return E_ACCESSDENIED; }
  HRESULT SaveCompleted(const std::string&) override { return S_OK; }
  HRESULT GetCurFile(std::string& fileName) override;

  HRESULT Init(ULONG grfFlags, ULONG cAttributes, const FULLPROPSPEC* aAttributes, ULONG* pFlags) override;
  HRESULT GetChunk(STAT_CHUNK* pStat) override;
  HRESULT GetText(ULONG* pcchBuffer, char* buffer) override;
  HRESULT GetValue(PROPVARIANT** ppPropValue) override;
  HRESULT BindRegion(FILTERREGION origPos, REFIID riid, void** ppunk) override;

 private:
  std::mutex lock_;
  std::string fileName_;
  std::string text_;
  bool loaded_ = false;
  ULONG chunkId_ = 0;    // of the current chunk; 0 before the first
  size_t chunkEnd_ = 0;  // end of the current chunk in text_
  size_t position_ = 0;  // next byte GetText hands out
};
