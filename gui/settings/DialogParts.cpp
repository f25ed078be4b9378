/*
 * Supplies icons, selected row numbers and password fields to the settings dialogs.
 */
#include "settings/DialogParts.h"

#include <QLineEdit>
#include <QListWidget>

#include "kit/IconLibrary.h"

namespace gui::common {

QIcon accountRowIcon(const AccessItem& row) {
  // Local and domain groups share one icon.
  return icons::icon(row.miImage() == 0 ? QStringLiteral("PNG_USER") : QStringLiteral("PNG_GROUPS"), 16);
}

std::vector<int> selectedRows(QListWidget* list) {
  std::vector<int> rows;
  // These numbers hold only until the list is refilled.
  for (QListWidgetItem* item : list->selectedItems()) rows.push_back(list->row(item));
  return rows;
}

QLineEdit* passwordEdit(QWidget* parent) {
  auto* edit = new QLineEdit(parent);
  edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace gui::common
