/*
 * Reads a whole file into memory and hands it out as text chunks, which the caller copies piece by
 * piece into its own buffer. Load comes first; GetChunk then opens a chunk, and GetText empties
 * it. They share two offsets: chunkEnd_, where the current chunk stops and the next begins, and
 * position_, the next byte to copy. Init sets both back to the start, so a loaded file can be read
 * again, and one lock guards this state.
 */
#include "TextFilter.h"

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/ResultCodes.h"

namespace {

// The largest end not past `limit` that does not cut a UTF-8 sequence, unless that
// would give nothing (a single character longer than the room).
size_t characterBoundary(const std::string& text, size_t begin, size_t limit) {
  // From here on `limit` is less than the size, so text[end] below is always inside the text.
  if (limit >= text.size()) return text.size();
  size_t end = limit;
  while (end > begin && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end > begin ? end : limit;
}

}  // namespace

HRESULT CTextFilter::GetClassID(CLSID* pClassID) {
  if (!pClassID) return E_POINTER;
  *pClassID = CLSID_TextFilter;
  return S_OK;
}

HRESULT CTextFilter::Load(const std::string& fileName, DWORD) {
  std::lock_guard<std::mutex> hold(lock_);
  // Cleared before reading, so a failed load does not leave the earlier file readable.
  loaded_ = false;
  text_.clear();
  fileName_.clear();
  std::string bytes;
  const int err = plat::readFile(fileName, bytes, kMaxFileBytes);
  if (err != 0) return err == EFBIG ? FILTER_E_TOO_BIG : FILTER_E_ACCESS;
  if (bytes.size() > kMaxFileBytes) return FILTER_E_TOO_BIG;
  text_ = std::move(bytes);
  fileName_ = fileName;
  loaded_ = true;
  chunkId_ = 0;
  chunkEnd_ = position_ = 0;
  return S_OK;
}

HRESULT CTextFilter::GetCurFile(std::string& fileName) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!loaded_) return E_FAIL;
  fileName = fileName_;
  return S_OK;
}

HRESULT CTextFilter::Init(ULONG, ULONG, const FULLPROPSPEC*, ULONG* pFlags) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pFlags) return E_POINTER;
  if (!loaded_) return FILTER_E_ACCESS;
  *pFlags = 0;
  chunkId_ = 0;
  chunkEnd_ = position_ = 0;
  return S_OK;
}

HRESULT CTextFilter::GetChunk(STAT_CHUNK* pStat) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pStat) return E_POINTER;
  if (!loaded_) return FILTER_E_ACCESS;
  if (chunkEnd_ >= text_.size()) return FILTER_E_END_OF_CHUNKS;
  // Starts at the old chunk's end, so text that GetText has not yet handed out is skipped.
  position_ = chunkEnd_;
  chunkEnd_ = characterBoundary(text_, position_, position_ + kChunkBytes);
  *pStat = STAT_CHUNK{};
  pStat->idChunk = ++chunkId_;
  pStat->breakType = CHUNK_NO_BREAK;  // a chunk may end inside a word
  pStat->flags = CHUNK_TEXT;
  pStat->attribute.guidPropSet = PSGUID_STORAGE;
  pStat->attribute.psProperty.ulKind = PRSPEC_PROPID;
  pStat->attribute.psProperty.propid = PID_STG_CONTENTS;
  pStat->idChunkSource = chunkId_;
  pStat->cwcStartSource = 0;
  pStat->cwcLenSource = 0;
  return S_OK;
}

HRESULT CTextFilter::GetText(ULONG* pcchBuffer, char* buffer) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!pcchBuffer || !buffer) return E_POINTER;
  // chunkId_ is 0 after Load and Init, so GetText needs a GetChunk first.
  if (!loaded_ || chunkId_ == 0) return FILTER_E_ACCESS;
  if (position_ >= chunkEnd_) {
    *pcchBuffer = 0;
    return FILTER_E_NO_MORE_TEXT;
  }
  const size_t room = *pcchBuffer;
  if (room == 0) return E_INVALIDARG;
  // With 300 bytes left and room for 1000, the piece ends with the chunk, already a boundary; with
  // less room the cut moves back to one.
  const size_t end = position_ + room >= chunkEnd_ ? chunkEnd_ : characterBoundary(text_, position_, position_ + room);
  std::memcpy(buffer, text_.data() + position_, end - position_);
  *pcchBuffer = static_cast<ULONG>(end - position_);
  position_ = end;
  return position_ == chunkEnd_ ? FILTER_S_LAST_TEXT : S_OK;
}

HRESULT CTextFilter::GetValue(PROPVARIANT** ppPropValue) {
  if (!ppPropValue) return E_POINTER;
  *ppPropValue = nullptr;
  return FILTER_E_NO_VALUES;
}

HRESULT CTextFilter::BindRegion(FILTERREGION, REFIID, void** ppunk) {
  if (ppunk) *ppunk = nullptr;
  return E_NOTIMPL;
}
