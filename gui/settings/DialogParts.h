// Small parts that the settings' dialogs share: the icon of an account row, the selected
// rows of a list, and a line edit that hides what is typed (for passwords).
#pragma once

#include <QIcon>

#include <vector>

#include "settings/AccountSelection.h"

class QLineEdit;
class QListWidget;
class QWidget;

namespace gui::common {

// The user or group icon of an account row, 16 pixels.
QIcon accountRowIcon(const AccessItem& row);

// The indexes of the selected rows of `list`, in the list's selection order.
std::vector<int> selectedRows(QListWidget* list);

// A new line edit under `parent` that shows no typed character.
QLineEdit* passwordEdit(QWidget* parent);

}  // namespace gui::common
