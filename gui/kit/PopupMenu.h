#pragma once
// A context menu built entry by entry and shown at a point (the tray menu, context
// menus): each entry has a text asked for by number with its English default, an icon
// of the icon set, an enabled and a checked state, and may open a sub-menu; entries
// with no text are separators. Every entry of a menu has the same size: as high as the
// tallest text plus 6 pixels, and at least as wide as the widest text plus one and a
// half icon sizes, in the user's menu font. Shown through a QMenu.
//
// The icons are cached by identifier for the process (PopupMenu::icons()).
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QMenu;
class QWidget;

namespace gui {

// The icons of menu entries by identifier, loaded by name at the small-icon size on the
// first use and kept for the process; the first icon stored for an identifier stays.
class IconCache {
 public:
  // The cached icon of the identifier; otherwise the named one, which is then cached
  // (an empty name gives the cached entry, null when none).
  QIcon icon(int id, const QString& name);
  void clear() { icons_.clear(); }

 private:
  std::map<int, QIcon> icons_;
};

class PopupMenu : public QObject {
  Q_OBJECT
 public:
  struct Item {
    QString text;
    QIcon icon;
    QString iconName;
    PopupMenu* subMenu = nullptr;  // owned by the caller, lives as long as this menu
    unsigned command = 0;
    bool enabled = true;
    bool checked = false;
    int iconSize = 16;
    bool isSeparator() const { return text.isEmpty() && subMenu == nullptr; }
  };

  PopupMenu();
  ~PopupMenu() override;

  // The string section and the application's string file of the entries' texts.
  void initStrings(const QString& section, const QString& application = {});

  // An entry; a null default text makes it a separator whatever its number. The icon
  // is the cached one of iconId, else the named one (iconSize 0: the menu's size).
  void addItem(unsigned command, int textNumber, const QString& defaultText, int iconId, const QString& iconName,
               bool enabled = true, bool checked = false, int iconSize = 0);
  void addSeparator();
  // An entry that opens the sub-menu (command 0).
  void addSubMenu(PopupMenu& subMenu, int textNumber, const QString& defaultText, int iconId, const QString& iconName,
                  bool enabled = true);
  // Every entry of the command gets the icon.
  void setItemIcon(unsigned command, const QIcon& icon, int iconSize);
  // Orders the entries by text, without regard to case, in the user's locale:
  // separators first, entries with equal texts in their order.
  void sortItems();

  const std::vector<Item>& items() const { return items_; }
  int iconSize() const { return iconSize_; }

  // The one size of every entry for texts of the given extents.
  QSize itemSize(const std::function<QSize(const QString&)>& extent) const;

  // Builds the menu (sub-menus included) in the user's menu font; the actions carry
  // their commands as data. The caller owns the result.
  std::unique_ptr<QMenu> build(QWidget* parent = nullptr) const;

  // Shows the menu at the position (null: the mouse cursor) until the user picks an
  // entry or dismisses it. With `chosen`, the picked command (0 for none) is stored
  // there; without, `triggered` carries it. True when an entry was picked.
  bool show(QWidget* owner, const QPoint* position = nullptr, unsigned* chosen = nullptr);

  // The icon cache of the process.
  static IconCache& icons();

 signals:
  void triggered(unsigned command);

 private:
  QString textOf(int number, const QString& defaultText) const;
  void fill(QMenu& menu, const QFont& font) const;

  std::vector<Item> items_;
  int iconSize_;
  QString section_ = QStringLiteral("PopupMenu");
  QString application_;
};

}  // namespace gui
