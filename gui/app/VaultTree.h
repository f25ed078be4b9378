#pragma once
// The folder tree and the folder contents of the main window, as a model without
// widgets: the computers and their archive root folders from the registry keys the
// server reads (Computers, its Folders lists), and a folder's sub-folders and vaults
// through the vault-control component (IZLControl, in process).
//
// Folder paths are "<local>" or a computer's name followed by the folder names, joined
// by backslashes ("<local>\Vaults"); "This Computer" stands for "<local>".
#include <string>
#include <vector>

#include "IZLControl.h"
#include "platform/Com.h"

namespace gui::app {

struct TreeNode {
  std::string text;         // what the tree shows
  std::string folderPath;   // "<local>", "<local>\Vaults", "fileserver\Archives"
  bool expandable = false;  // its key lists folders
};

struct ContentRow {
  enum class Kind { Folder, Vault, StandardVault };
  std::string name;
  Kind kind = Kind::Folder;
  std::string server, databaseName, description;
};

class VaultTree {
 public:
  static constexpr const char* kThisComputer = "This Computer";
  static constexpr const char* kLocal = "<local>";

  // `control` may be null: the contents then stay empty and contentsError() says why.
  explicit VaultTree(plat::ComPtr<IZLControl> control) : control_(std::move(control)) {}

  // The vault-control component of this computer, created through its registration;
  // null when it is not registered (`error` then says so).
  static plat::ComPtr<IZLControl> createControl(std::string& error);

  // "This Computer" first, then the remote computers in their stored order.
  std::vector<TreeNode> computers() const;
  // The folders below a tree item, in their stored order.
  std::vector<TreeNode> children(const std::string& folderPath) const;
  // True when this computer has no Folders list (the first start: no root folder).
  bool noRootFolder() const;

  // The folder's sub-folders, then its vaults, each in ascending order without regard
  // to case. A failure of the component leaves the list empty; a vault whose
  // properties cannot be read is left out.
  std::vector<ContentRow> contents(const std::string& folderPath) const;

  // The registry key of a folder path below the product key's Computers tree.
  static std::string registryKeyOf(const std::string& folderPath);

 private:
  plat::ComPtr<IZLControl> control_;
};

// The names of a component answer: "a\b\c" (a final backslash may be there or not);
// an answer shorter than 2 characters holds none.
std::vector<std::string> splitNames(const std::string& answer);

}  // namespace gui::app
