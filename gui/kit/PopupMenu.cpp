/*
 * Keeps menu entries as plain data and makes a QMenu from them only when one is asked for. Texts
 * are looked up and icons loaded while an entry is added, so initStrings has to come before the
 * entries it is meant for. build() hands a new QMenu to fill(), which measures the texts, installs
 * a style that enforces the common size and descends into the sub-menus. Those are held by pointer
 * and read at that moment, so they must still exist then, and later changes don't reach a menu
 * already built. show() runs such a menu and reads the command back from the picked action.
 */
#include "kit/PopupMenu.h"

#include "kit/DpiHelper.h"
#include "kit/IconLibrary.h"
#include "kit/Strings.h"

#include <QAction>
#include <QApplication>
#include <QCollator>
#include <QCursor>
#include <QFontMetrics>
#include <QMenu>
#include <QProxyStyle>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>

namespace gui {

QIcon IconCache::icon(int id, const QString& name) {
  // A null icon in the cache counts as a miss, so an identifier first asked for without a name can
  // still get its icon later.
  if (auto it = icons_.find(id); it != icons_.end() && !it->second.isNull()) return it->second;
  QIcon loaded;
  if (!name.isEmpty()) loaded = icons::loadIconAsPerDpi(name, ImageUse::SmallIcon);
  // emplace leaves an existing entry alone; the next line replaces it only if it is null.
  auto [it, inserted] = icons_.emplace(id, loaded);
  if (!inserted && it->second.isNull()) it->second = loaded;
  return it->second;
}

namespace {

// Gives every entry of one menu the same height and at least the rule's width, and
// the entries' icons the menu's icon size.
class MenuStyle : public QProxyStyle {
 public:
  MenuStyle(QSize item, int iconSize) : item_(item), iconSize_(iconSize) {}

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget) const override {
    QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
    if (type != CT_MenuItem) return s;
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    // Separators keep the height the base style gives them instead of growing to that of a text
    // entry.
    if (item == nullptr || item->menuItemType == QStyleOptionMenuItem::Separator) return s;
    return {std::max(s.width(), item_.width()), std::max(s.height(), item_.height())};
  }

  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (metric == PM_SmallIconSize) return iconSize_;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }

 private:
  QSize item_;
  int iconSize_;
};

}  // namespace

PopupMenu::PopupMenu() {
  DpiHelper& dpi = DpiHelper::get();
  iconSize_ = dpi.unscaleX(dpi.desiredBitmapImageSz(ImageUse::SmallIcon));
}

PopupMenu::~PopupMenu() = default;

IconCache& PopupMenu::icons() {
  static IconCache cache;
  return cache;
}

void PopupMenu::initStrings(const QString& section, const QString& application) {
  section_ = section;
  application_ = application;
}

QString PopupMenu::textOf(int number, const QString& defaultText) const {
  return strings::text(number, section_, application_, defaultText);
}

void PopupMenu::addItem(unsigned command, int textNumber, const QString& defaultText, int iconId,
                        const QString& iconName, bool enabled, bool checked, int iconSize) {
  Item item;
  item.command = command;
  item.enabled = enabled;
  item.checked = checked;
  item.iconSize = iconSize > 0 ? iconSize : iconSize_;
  // Only a null default text skips the lookup; an empty one that is not null is still looked up,
  // and the entry becomes a separator only if the result is empty.
  if (!defaultText.isNull()) item.text = textOf(textNumber, defaultText);
  if (!item.text.isEmpty()) {
    item.iconName = iconName;
    item.icon = icons().icon(iconId, iconName);
  }
  items_.push_back(std::move(item));
}

void PopupMenu::addSeparator() { addItem(0, 0, QString(), 0, QString(), true, false, 32); }

void PopupMenu::addSubMenu(PopupMenu& subMenu, int textNumber, const QString& defaultText, int iconId,
                           const QString& iconName, bool enabled) {
  addItem(0, textNumber, defaultText, iconId, iconName);
  items_.back().subMenu = &subMenu;
  items_.back().enabled = enabled;
}

void PopupMenu::setItemIcon(unsigned command, const QIcon& icon, int iconSize) {
  for (Item& item : items_) {
    // The loop runs on after a match because several entries may share a command. Separators and
    // sub-menu entries carry command 0, so 0 would reach them too.
    if (item.command != command) continue;
    item.icon = icon;
    item.iconSize = iconSize;
  }
}

void PopupMenu::sortItems() {
  QCollator collator;
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  std::vector<Item> placed;
  for (Item& item : items_) {
    // Inserts each entry before the first one with a greater text, which keeps equal texts in
    // their order: "b", "A", "B" becomes "A", "b", "B". Empty texts compare lowest and so end up
    // in front.
    auto at = std::find_if(placed.begin(), placed.end(),
                           [&](const Item& other) { return collator.compare(other.text, item.text) > 0; });
    placed.insert(at, std::move(item));
  }
  items_ = std::move(placed);
}

QSize PopupMenu::itemSize(const std::function<QSize(const QString&)>& extent) const {
  int width = 0, height = 0;
  for (const Item& item : items_) {
    const QSize text = extent(item.text);
    height = std::max(height, text.height());
    // With 16-pixel icons a text of 100 by 15 gives 100 + 16 + 8 = 124 wide and, with the 6 added
    // once at the end, 21 high. An empty menu gives 0 by 6.
    width = std::max(width, text.width() + iconSize_ + iconSize_ / 2);
  }
  return {width, height + 6};
}

void PopupMenu::fill(QMenu& menu, const QFont& font) const {
  const QFontMetrics metrics(font);
  const QSize size =
      itemSize([&metrics](const QString& text) { return QSize(metrics.horizontalAdvance(text), metrics.height()); });
  auto* style = new MenuStyle(size, iconSize_);
  // QWidget::setStyle does not take ownership, so the menu is made the style's parent and deletes
  // it.
  style->setParent(&menu);
  menu.setStyle(style);
  menu.setFont(font);
  for (const Item& item : items_) {
    if (item.isSeparator()) {
      menu.addSeparator();
      continue;
    }
    QAction* action = nullptr;
    if (item.subMenu != nullptr) {
      // addMenu(QMenu*) does not take ownership either; the parent given here does. Each sub-menu
      // computes its own entry size, and the nesting must not lead back to a menu already being
      // filled, or the recursion would not end.
      auto* sub = new QMenu(item.text, &menu);
      item.subMenu->fill(*sub, font);
      action = menu.addMenu(sub);
      action->setIcon(item.icon);
    } else {
      action = menu.addAction(item.icon, item.text);
      action->setData(item.command);
      // Only checked entries are made checkable; the others stay plain actions with no unchecked
      // box.
      if (item.checked) {
        action->setCheckable(true);
        action->setChecked(true);
      }
    }
    action->setEnabled(item.enabled);
  }
}

std::unique_ptr<QMenu> PopupMenu::build(QWidget* parent) const {
  auto menu = std::make_unique<QMenu>(parent);
  fill(*menu, QApplication::font("QMenu"));
  return menu;
}

bool PopupMenu::show(QWidget* owner, const QPoint* position, unsigned* chosen) {
  std::unique_ptr<QMenu> menu = build(owner);
  if (owner != nullptr) owner->activateWindow();
  const QAction* picked = menu->exec(position != nullptr ? *position : QCursor::pos());
  // The action belongs to the local menu, which is destroyed on return, so its command is copied
  // out here. An entry with command 0 gives the same number as a dismissal; only the return value
  // tells them apart.
  const unsigned command = picked != nullptr ? picked->data().toUInt() : 0;
  if (chosen != nullptr)
    *chosen = command;
  else if (picked != nullptr)
    emit triggered(command);
  return picked != nullptr;
}

}  // namespace gui
