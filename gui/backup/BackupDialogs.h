#pragma once
// The windows of the settings backup: the backup settings dialog, its schedule dialog,
// the recurring schedule dialog and the password question of "Load backup...". Thin:
// they show the presenters' fields (settings/BackupSettings.h, settings/BackupSchedule.h)
// and forward every choice; the rules live in the presenters.
#include <QDialog>

namespace gui {
class Prompter;
}

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QListWidget;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QTimeEdit;

namespace gui::backup {

class BackupSchedule;
class BackupSettings;
class RecurringSchedule;

class RecurringScheduleDialog final : public QDialog {
 public:
  RecurringScheduleDialog(RecurringSchedule& presenter, Prompter& prompter, QWidget* parent = nullptr);
  void accept() override;

 private:
  void showKind(int kind);
  void read();

  RecurringSchedule& presenter_;
  Prompter& prompter_;
  QRadioButton *daily_, *weekly_, *monthly_, *dayForm_, *theForm_, *once_, *every_, *endDate_, *noEnd_;
  QStackedWidget* pages_;
  QLabel* everyUnit_;
  QSpinBox *everyN_, *dayOfMonth_, *monthsByDay_, *monthsByWeekday_, *everyHours_;
  QCheckBox* days_[7];
  QComboBox *weekNumber_, *weekday_;
  QTimeEdit *timeOfDay_, *from_, *to_;
  QDateEdit *start_, *end_;
};

class BackupScheduleDialog final : public QDialog {
 public:
  BackupScheduleDialog(BackupSchedule& presenter, Prompter& prompter, QWidget* parent = nullptr);
  void accept() override;

 private:
  void choose(int choice);

  BackupSchedule& presenter_;
  Prompter& prompter_;
  QRadioButton *atStart_, *oneTime_, *recurring_;
  QDateEdit* date_;
  QTimeEdit* time_;
  QLineEdit* summary_;
  QWidget* change_;
};

// "Load backup...": the question and a password field; OK leaves the typed password.
class BackupPasswordDialog final : public QDialog {
 public:
  explicit BackupPasswordDialog(const QString& question, QWidget* parent = nullptr);
  // The typed password as UTF-8; the field is emptied.
  QByteArray takePassword();

 private:
  QLineEdit* password_;
};

class BackupSettingsDialog final : public QDialog {
 public:
  BackupSettingsDialog(BackupSettings& presenter, Prompter& prompter, QWidget* parent = nullptr);
  void accept() override;

 private:
  void read();
  void refresh();
  void backupNow();
  void loadBackup();

  BackupSettings& presenter_;
  Prompter& prompter_;
  QRadioButton *all_, *selected_;
  QListWidget* vaults_;
  QLineEdit *location_, *summary_, *password_, *confirmation_;
  QCheckBox* schedule_;
};

}  // namespace gui::backup
