// Test support of the cold-storage runs: a vault's archive folder with real documents
// (the storage module's Archive) and the host the plug-in sees.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Archive.h"
#include "ColdStorage.h"
#include "platform/Com.h"
#include "platform/Files.h"
#include "platform/ResultCodes.h"
#include "platform/testing/FileContents.h"

namespace coldstorage_testing {

inline std::string hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

inline constexpr DATE kDate = 45000.25;

// A vault's archive folder with real documents, and the host the plug-in sees.
class Vault : public ColdStorage::ICorvane, public ColdStorage::IErrLog {
 public:
  explicit Vault(const std::string& root) : root_(root) {}
  Vault(const std::string& root, std::vector<std::string> registered)
      : registeredMedia(std::move(registered)), root_(root) {}

  // The media folders the administrator registered (what maGetRegisteredMedia answers).
  std::vector<std::string> registeredMedia;

  int32_t miGetServerId() override { return 1; }
  std::string mzGetLogFolder() override { return root_; }
  std::string mzGetArchivePath(int32_t documentId) override {
    return root_ + "/" + hex8(static_cast<uint32_t>(documentId)) + ".bin";
  }
  IArchive* mpoGetArchive(int32_t, int32_t, int64_t, int32_t) override { return new Archive(); }
  std::vector<std::string> maGetRegisteredMedia() override { return registeredMedia; }
  void mvLog(const std::string& message, int32_t severity, HRESULT code) override {
    lines.push_back({message, severity, code});
  }

  // Adds versions 1..n of a document; version v holds content(doc, v).
  void addDocument(int32_t documentId, int versions) {
    for (int v = 1; v <= versions; ++v) {
      plat::ComPtr<Archive> a = plat::ComPtr<Archive>::attach(new Archive());
      int64_t fd = -1;
      const std::string path = mzGetArchivePath(documentId);
      if (v == 1) {
        ASSERT_EQ(a->AddFile(path, 0, "a.bin", kDate, &fd), S_OK);
        ASSERT_TRUE(plat::testing::writeAllFd(static_cast<int>(fd), content(documentId, v)));
      } else {
        const std::string source = root_ + "/source";
        ASSERT_EQ(plat::writeFileAtomic(source, content(documentId, v), 0644, plat::kTempBesideTarget,
                                        plat::FolderSync::kIgnoreFailure),
                  0);
        ASSERT_EQ(a->PutFile(path, v - 1, 0, kDate), S_OK);
        fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(a->Write(&fd), S_OK);
      }
      ASSERT_EQ(a->CloseOperation(), S_OK);
    }
  }

  static std::string content(int32_t documentId, int32_t version) {
    std::string data = "document " + std::to_string(documentId) + " version " + std::to_string(version) + "\n";
    data.resize(static_cast<size_t>(3000 * version + documentId), static_cast<char>('a' + version));
    return data;
  }

  // The version's bytes from the archive, or "<cold>" when the archive moved it out.
  std::string archived(int32_t documentId, int32_t version) {
    plat::ComPtr<Archive> a = plat::ComPtr<Archive>::attach(new Archive());
    int64_t size = -1;
    const HRESULT hr = a->GetFile(mzGetArchivePath(documentId), version, 0, &size);
    if (hr == E_KESH_FILE_IN_COLDSTORAGE) return "<cold>";
    if (hr != S_OK) return "<error>";
    std::string data(static_cast<size_t>(size), '\0');
    size_t at = 0;
    ULONG got = 0;
    while (at < data.size() && a->ReadFile(data.data() + at, static_cast<ULONG>(data.size() - at), &got) == S_OK &&
           got > 0)
      at += got;
    a->CloseOperation();
    return data.substr(0, at);
  }

  struct Line {
    std::string message;
    int32_t severity;
    HRESULT code;
  };
  std::vector<Line> lines;

 private:
  std::string root_;
};

}  // namespace coldstorage_testing
