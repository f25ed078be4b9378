// The interface family of the archive storage server CorvaneModule.
//
// Callers create one of the four classes below for each piece of work, call these
// methods and release the object. Every method returns an HRESULT and lets no
// exception out. File data crosses as operating-system file descriptors carried in
// 64-bit integers, -1 meaning none; who closes which descriptor is stated per method.
//
// Type mapping: texts are UTF-8 std::string; a descriptor is int64_t; sizes and
// counts of bytes are int64_t (IArchive::AddFile lFileSize, ISimpleArchive::get_Size
// plSize are 64-bit so files over 2 GiB keep their size); version numbers stay
// int32_t; version identifiers (UIDs) are int64_t everywhere, including
// IArchive2::ReplaceVersion lNewVersionUID. Out arguments are pointers where a null
// pointer has a defined answer (E_POINTER / E_INVALIDARG), out texts are references.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Com.h"
#include "platform/Time.h"
#include "platform/Types.h"

// Callback of a long cold-storage restore (implemented by callers).
struct IArchiveOpExtCb : IUnknown {
  virtual HRESULT Exec() = 0;  // slot 3
};
PLAT_DECLARE_IID(IArchiveOpExtCb, 0x9C8280AC, 0xE413, 0x4647, 0xA2, 0x0D, 0xBD, 0x91, 0xA9, 0xB0, 0x9E, 0x35);

struct IArchive : IUnknown {
  // 3. New document: version 1 of a new archive. *plArcFile = the descriptor of the
  // version's temporary file; the caller writes the content into it and does not close
  // it. lFileSize is not used.
  virtual HRESULT AddFile(const std::string& bsLocalPath, int64_t lFileSize, const std::string& bsFileName,
                          DATE oFileDate, int64_t* plArcFile) = 0;
  // 4. New version lRevision + 1; the content follows through Write.
  virtual HRESULT PutFile(const std::string& bsLocalPath, int32_t lRevision, int32_t bFixRevisionMismatch,
                          DATE oFileDate) = 0;
  // 5. Opens version lRevision for reading; *pllFileSize = its size.
  virtual HRESULT GetFile(const std::string& bsLocalPath, int32_t lRevision, int64_t llVersionUID,
                          int64_t* pllFileSize) = 0;
  // 6. Removes every version above lRevision.
  virtual HRESULT RollbackTo(const std::string& bsLocalPath, int32_t lRevision) = 0;
  // 7. Deletes the whole archive.
  virtual HRESULT Delete(const std::string& bsLocalPath) = 0;
  // 8. Copies the open version into the caller's descriptor; the object takes the
  // descriptor, closes it (also on failure) and sets *plOSFHandle to -1.
  virtual HRESULT Read(int64_t* plOSFHandle) = 0;
  // 9. Copies from the caller's descriptor to its end into the pending version; the
  // object takes the descriptor, closes it (also on failure) and sets *plOSFHandle to
  // -1. Refused (E_ZLC_INVALID_OPERATION, the caller keeps its descriptor) after AddFile.
  virtual HRESULT Write(int64_t* plOSFHandle) = 0;
  // 10. *plOSFHandle = a read descriptor of the open version, owned by the object.
  virtual HRESULT GetReadHandle(int64_t* plOSFHandle) = 0;
  // 11. Makes the open operation final.
  virtual HRESULT CloseOperation() = 0;
  // 12. Undoes the open operation. Always S_OK.
  virtual HRESULT AbandonOperation() = 0;
  // 13. Creates "replace.bin" in the document folder; *plArcFile = its descriptor
  // (owned by the object; the caller writes into it and does not close it).
  virtual HRESULT ReplaceArchive(const std::string& bsLocalPath, int64_t* plArcFile) = 0;
  // 14. Opens (or creates with bsFileName) an archive for UpdateVersion/StoreVersion.
  virtual HRESULT UpdateArchive(const std::string& bsLocalPath, const std::string& bsFileName, int64_t* plArcFile) = 0;
  // 15. *plHeadRev = the head version (0 when the archive does not exist).
  virtual HRESULT GetHeadRevision(const std::string& bsLocalPath, int32_t* plHeadRev) = 0;
  // 16. Renames the document (the file name in the index).
  virtual HRESULT RenameArchive(const std::string& bsLocalPath, const std::string& bsNewName) = 0;
  // 17. Prepares version lVersionID; *plArcFile = its temporary file's descriptor
  // (owned by the object).
  virtual HRESULT UpdateVersion(int32_t lVersionID, int64_t llVersionUID, DATE oFileDate, int64_t* plArcFile) = 0;
  // 18. Puts the pending version in place.
  virtual HRESULT StoreVersion() = 0;
  // 19. Adds version lVersionNo + 1 as a reference to lVersionNo.
  virtual HRESULT PutFileCopyTopVer(const std::string& bsLocalPath, int32_t lVersionNo, int32_t bFixVersionMismatch,
                                    DATE oFileDate) = 0;
  // 20. Adds lNewVersionID as a reference to lTargetVersionID.
  virtual HRESULT CreateRef(int32_t lNewVersionID, int64_t llNewVerUID, int32_t lTargetVersionID,
                            int64_t llTargetVerUID, DATE oFileDate) = 0;
  // 21. Moves a version to cold storage.
  virtual HRESULT DoColdStorage(const std::string& bsLocalPath, int32_t lVersionID) = 0;
  // 22. Compresses the archive's versions.
  virtual HRESULT Compress(const std::string& bsLocalPath) = 0;
  // 23. Reads the next bytes of the open version; *lpdwNumberOfBytesRead = 0 at its end.
  virtual HRESULT ReadFile(void* lpvBuffer, ULONG dwNumberOfBytesToRead, ULONG* lpdwNumberOfBytesRead) = 0;
  // 24. pbsFilePath = the file that holds version lRevision; *pllFileSize = its size.
  virtual HRESULT GetPhysicalFile(std::string& pbsFilePath, const std::string& bsLocalPath, int32_t lRevision,
                                  int64_t llVersionUID, int64_t* pllFileSize) = 0;
};
PLAT_DECLARE_IID(IArchive, 0x949193FF, 0xD9A6, 0x482E, 0x84, 0xF9, 0x7E, 0xD5, 0x2F, 0x2C, 0x0B, 0x4B);

struct IArchive2 : IArchive {
  // 25. Replaces one version's content with what was written into replace.bin (after
  // ReplaceArchive) and ends the operation. bsArchiveLocalPath is not looked at.
  virtual HRESULT ReplaceVersion(const std::string& bsArchiveLocalPath, int32_t VersionNo, int64_t lNewVersionUID,
                                 bool bDisableCorvane) = 0;
  // 26. Restores a version from the cold-storage file hCSFile (owned by the caller).
  virtual HRESULT DoCSRestore(const std::string& bsLocalPath, int32_t lVersionID, int64_t hCSFile,
                              IArchiveOpExtCb* piCb) = 0;
  // 27. poOutPath = the target path of the pending version ("" for a reader).
  virtual HRESULT GetTargetArchivePath(std::string& poOutPath) = 0;
};
PLAT_DECLARE_IID(IArchive2, 0xE81559E5, 0x7EB0, 0x48E9, 0xB4, 0x2B, 0x38, 0x29, 0xB8, 0xA6, 0x0F, 0x49);

struct IArchVerInfo : IUnknown {
  // 3. S_OK when the version exists (with identifier llVerUID unless 0), else S_FALSE.
  virtual HRESULT HasVersion(const std::string& bsLocalPath, int32_t lVersion, int64_t llVerUID) = 0;
  // 4. Records llVersionUID for the head version when it has none.
  virtual HRESULT SetLatestVersionUIDIfNotSet(const std::string& bsLocalPath, int64_t llVersionUID) = 0;
};
PLAT_DECLARE_IID(IArchVerInfo, 0xD7573ADB, 0xF521, 0x4512, 0xAF, 0x74, 0xE7, 0xBB, 0x5C, 0xBC, 0xAB, 0x05);

struct IArchVerInfo1 : IArchVerInfo {
  // 5. *pbIsColdStorage = whether the version is archived (S_FALSE, unchanged, when
  // the archive does not exist).
  virtual HRESULT IsVersionInColdStorage(const std::string& bsLocalPath, int32_t lVersion, bool* pbIsColdStorage) = 0;
};
PLAT_DECLARE_IID(IArchVerInfo1, 0xDEE64ADC, 0xAE02, 0x477E, 0xB6, 0xE8, 0x5D, 0xC1, 0xD2, 0x75, 0x2B, 0xDD);

struct IArchVerInfo2 : IArchVerInfo1 {
  // 6. Sets the identifier of a version.
  virtual HRESULT SetVersionUID(const std::string& bsLocalPath, int32_t lVersion, int64_t llVersionUID) = 0;
};
PLAT_DECLARE_IID(IArchVerInfo2, 0x53B02115, 0x0F46, 0x448D, 0x91, 0x63, 0x40, 0x55, 0xEE, 0x8A, 0xB1, 0x53);

// Numbered generations of one file ("<base>.%04x.bin").
struct ISimpleArchive : IArchive {
  // 25. Generation to write at CloseOperation (must be > 0).
  virtual HRESULT put_Version(int32_t lVersion) = 0;
  // 26. The newest generation on disk (0 when none).
  virtual HRESULT get_Version(int32_t* plVersion) = 0;
  // 27. Opens the newest generation for reading; *plFileHandle is owned by the object.
  virtual HRESULT Open(const std::string& oPath, int64_t* plFileHandle) = 0;
  // 28. Size of the open file (64-bit).
  virtual HRESULT get_Size(int64_t* plSize) = 0;
};
PLAT_DECLARE_IID(ISimpleArchive, 0xC6C6C014, 0x25E8, 0x463C, 0xA5, 0xF7, 0x62, 0x33, 0xA0, 0xA4, 0xED, 0x21);

// Preview images of a document's versions, named by the version's date.
struct IThumbnailArchive : IArchive {
  // 25. The modified date that names the thumbnail.
  virtual HRESULT put_ModifiedDate(DATE oDate) = 0;
};
PLAT_DECLARE_IID(IThumbnailArchive, 0x94E99C3F, 0xD624, 0x44FD, 0xA7, 0x58, 0xD1, 0x73, 0x34, 0x17, 0xDE, 0x84);

// One backup copy of a file ("<path>/00000000.backup").
struct IArchiveFileBackup : IArchive {
  // 25. Starts writing a new backup; *plArcFile = the temporary file's descriptor
  // (owned by the object). lVersion is kept and not used.
  virtual HRESULT PutFileBackup(const std::string& bsLocalPath, int32_t lVersion, int64_t* plArcFile) = 0;
};
PLAT_DECLARE_IID(IArchiveFileBackup, 0x44DFC19C, 0xEF39, 0x47BF, 0xAA, 0xCE, 0x4A, 0xE3, 0xC6, 0xB9, 0xD1, 0x7A);

// Class identifiers of CorvaneModule.
inline constexpr CLSID CLSID_Archive{0xEB0D0E45, 0x779F, 0x4CC5, {0x84, 0xE6, 0x0F, 0x30, 0x77, 0x7B, 0xF6, 0xDF}};
inline constexpr CLSID CLSID_SimpleArchive{
    0xA6637F77, 0xF1B1, 0x4021, {0xA0, 0xC1, 0x78, 0x39, 0x22, 0xBC, 0x97, 0x2E}};
inline constexpr CLSID CLSID_ThumbnailArchive{
    0x19A94714, 0xBB1F, 0x45BC, {0x9D, 0x61, 0x36, 0xD2, 0x4B, 0xDA, 0x0F, 0xE3}};
inline constexpr CLSID CLSID_ArchiveFileBackup{
    0xCECF06B1, 0xCC9C, 0x44F4, {0xA5, 0x27, 0x17, 0x31, 0x80, 0x3A, 0xBC, 0x35}};
// The type library the class entries name.
inline constexpr GUID LIBID_CORVANEMODULELib{
    0xC298DC8A, 0x14E6, 0x4DAC, {0x94, 0xF8, 0xA7, 0x2F, 0xF7, 0x1B, 0xA1, 0x7C}};
