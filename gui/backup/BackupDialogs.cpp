/*
 * Builds the windows in which a user sets up backups of the settings and logins: vaults, folder,
 * password and schedule, with a second window for the schedule and a third for its recurrence.
 * Each of these three works on a presenter object: the widgets are filled from it, read back into
 * it, and its accept() decides whether OK may close the window. A small fourth window only asks
 * for a password. Handlers that redraw the widgets first copy what the user typed into the
 * presenter, since redrawing would otherwise overwrite it. The presenter's summary text is fetched
 * again after a nested window closes.
 */
#include "backup/BackupDialogs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "backup/BackupSchedule.h"
#include "backup/BackupSettings.h"
#include "backup/BackupStore.h"
#include "kit/ProgressDialog.h"
#include "kit/Strings.h"

namespace gui::backup {

namespace {

QString ts(int number, const char* english) {
  return strings::text(number, QStringLiteral("TS"), QString::fromUtf8(english));
}

// The range is set before the value because a new QSpinBox allows only 0 to 99: setting 200 first
// would leave 99. A value outside the given range is clamped, so 0 in a box of 1 to 366 shows as
// 1. The box has no parent until a layout takes it.
QSpinBox* spin(int low, int high, int value) {
  auto* s = new QSpinBox;
  s->setRange(low, high);
  s->setValue(value);
  return s;
}

// QDialog::accept is virtual, so the OK button reaches the accept() of the dialog's own class
// where it has one, and the presenter can refuse there.
QDialogButtonBox* okCancel(QDialog* dialog) {
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

// Both tables start with Sunday at 0, and these positions are the weekday numbers exchanged with
// the presenter: index d of its weekdays array, and its weekday field. QDate::dayOfWeek counts
// differently (Monday 1, Sunday 7), so reordering the names would shift the stored days.
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

// Calls open() on the presenter before any widget is made, because the widgets take their starting
// values from its fields. The signal connections come after the first setChecked calls, so each
// dependent state is also set once by hand.
RecurringScheduleDialog::RecurringScheduleDialog(RecurringSchedule& presenter, Prompter& prompter, QWidget* parent)
    : QDialog(parent), presenter_(presenter), prompter_(prompter) {
  setWindowTitle(QStringLiteral("Recurring Schedule"));
  presenter_.open();
  auto* layout = new QVBoxLayout(this);

  auto* occurs = new QGroupBox(QStringLiteral("Occurs"));
  auto* kinds = new QVBoxLayout;
  daily_ = new QRadioButton(QStringLiteral("Daily"));
  weekly_ = new QRadioButton(QStringLiteral("Weekly"));
  monthly_ = new QRadioButton(QStringLiteral("Monthly"));
  kinds->addWidget(daily_);
  kinds->addWidget(weekly_);
  kinds->addWidget(monthly_);
  kinds->addStretch();

  pages_ = new QStackedWidget;
  // One page serves both the daily and the weekly choice; showKind() changes the unit and the
  // limit of the number and hides the day boxes when they do not apply.
  auto* everyPage = new QWidget;
  auto* everyLayout = new QVBoxLayout(everyPage);
  auto* everyRow = new QHBoxLayout;
  everyN_ = spin(1, 366, presenter_.everyN);
  everyUnit_ = new QLabel;
  everyRow->addWidget(new QLabel(QStringLiteral("Every")));
  everyRow->addWidget(everyN_);
  everyRow->addWidget(everyUnit_);
  everyRow->addStretch();
  everyLayout->addLayout(everyRow);
  auto* dayRow = new QHBoxLayout;
  for (int d = 0; d < 7; ++d) {
    days_[d] = new QCheckBox(QString::fromUtf8(kDayShort[d]));
    days_[d]->setChecked(presenter_.weekdays[static_cast<size_t>(d)]);
    dayRow->addWidget(days_[d]);
  }
  everyLayout->addLayout(dayRow);
  everyLayout->addStretch();

  auto* monthPage = new QWidget;
  auto* monthGrid = new QGridLayout(monthPage);
  // Radio buttons exclude each other among the children of one parent. This pair sits on the month
  // page, apart from the Daily, Weekly and Monthly buttons in the group box, so choosing here does
  // not clear the choice there.
  dayForm_ = new QRadioButton(QStringLiteral("Day"));
  theForm_ = new QRadioButton(QStringLiteral("The"));
  dayOfMonth_ = spin(1, 31, presenter_.dayOfMonth);
  monthsByDay_ = spin(1, 12, presenter_.monthsByDay);
  weekNumber_ = new QComboBox;
  weekNumber_->addItems({QStringLiteral("1st"), QStringLiteral("2nd"), QStringLiteral("3rd"), QStringLiteral("4th")});
  // The presenter counts weeks from 1 and the list from 0: week 3 selects index 2, "3rd", and
  // read() adds the 1 again.
  weekNumber_->setCurrentIndex(presenter_.weekNumber - 1);
  weekday_ = new QComboBox;
  for (const char* d : kDayLong) weekday_->addItem(QString::fromUtf8(d));
  weekday_->setCurrentIndex(presenter_.weekday);
  monthsByWeekday_ = spin(1, 12, presenter_.monthsByWeekday);
  monthGrid->addWidget(dayForm_, 0, 0);
  monthGrid->addWidget(dayOfMonth_, 0, 1);
  monthGrid->addWidget(new QLabel(QStringLiteral("of every")), 0, 2);
  monthGrid->addWidget(monthsByDay_, 0, 3);
  monthGrid->addWidget(new QLabel(QStringLiteral("month(s)")), 0, 4);
  monthGrid->addWidget(theForm_, 1, 0);
  monthGrid->addWidget(weekNumber_, 1, 1);
  monthGrid->addWidget(weekday_, 1, 2);
  monthGrid->addWidget(new QLabel(QStringLiteral("of every")), 1, 3);
  monthGrid->addWidget(monthsByWeekday_, 1, 4);
  monthGrid->addWidget(new QLabel(QStringLiteral("month(s)")), 1, 5);
  monthGrid->setRowStretch(2, 1);
  (presenter_.byWeekday ? theForm_ : dayForm_)->setChecked(true);
  // Enables only the fields of the chosen form. Listening to one button is enough, since the two
  // are exclusive and choosing either toggles this one. The direct call below is needed because
  // the first choice was made before the connection existed.
  auto formChanged = [this] {
    const bool byDay = dayForm_->isChecked();
    dayOfMonth_->setEnabled(byDay);
    monthsByDay_->setEnabled(byDay);
    weekNumber_->setEnabled(!byDay);
    weekday_->setEnabled(!byDay);
    monthsByWeekday_->setEnabled(!byDay);
  };
  connect(dayForm_, &QRadioButton::toggled, this, formChanged);
  formChanged();

  // The order matters: showKind() picks the pages by index, 0 for daily and weekly, 1 for monthly.
  pages_->addWidget(everyPage);
  pages_->addWidget(monthPage);
  auto* occursLayout = new QHBoxLayout(occurs);
  occursLayout->addLayout(kinds);
  occursLayout->addWidget(pages_, 1);
  layout->addWidget(occurs);

  auto* frequency = new QGroupBox(QStringLiteral("Daily frequency"));
  auto* freq = new QGridLayout(frequency);
  once_ = new QRadioButton(QStringLiteral("Occurs once at:"));
  every_ = new QRadioButton(QStringLiteral("Occurs every:"));
  timeOfDay_ = new QTimeEdit(presenter_.timeOfDay);
  timeOfDay_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  everyHours_ = spin(1, 23, presenter_.everyHours);
  from_ = new QTimeEdit(presenter_.windowStart);
  from_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  to_ = new QTimeEdit(presenter_.windowEnd);
  to_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  freq->addWidget(once_, 0, 0);
  freq->addWidget(timeOfDay_, 0, 1);
  freq->addWidget(every_, 1, 0);
  freq->addWidget(everyHours_, 1, 1);
  freq->addWidget(new QLabel(QStringLiteral("hour(s)")), 1, 2);
  freq->addWidget(new QLabel(QStringLiteral("From:")), 1, 3);
  freq->addWidget(from_, 1, 4);
  freq->addWidget(new QLabel(QStringLiteral("To:")), 2, 3);
  freq->addWidget(to_, 2, 4);
  (presenter_.onceADay ? once_ : every_)->setChecked(true);
  // Works like formChanged above: a single time when once a day is chosen, otherwise the hour step
  // with its From and To times.
  auto freqChanged = [this] {
    const bool once = once_->isChecked();
    timeOfDay_->setEnabled(once);
    everyHours_->setEnabled(!once);
    from_->setEnabled(!once);
    to_->setEnabled(!once);
  };
  connect(once_, &QRadioButton::toggled, this, freqChanged);
  freqChanged();
  layout->addWidget(frequency);

  auto* duration = new QGroupBox(QStringLiteral("Duration"));
  auto* dur = new QGridLayout(duration);
  start_ = new QDateEdit(presenter_.startDate);
  start_->setCalendarPopup(true);
  end_ = new QDateEdit(presenter_.endDate);
  end_->setCalendarPopup(true);
  endDate_ = new QRadioButton(QStringLiteral("End date:"));
  noEnd_ = new QRadioButton(QStringLiteral("No end date"));
  dur->addWidget(new QLabel(QStringLiteral("Start date:")), 0, 0);
  dur->addWidget(start_, 0, 1);
  dur->addWidget(endDate_, 0, 2);
  dur->addWidget(end_, 0, 3);
  dur->addWidget(noEnd_, 1, 2);
  (presenter_.hasEnd ? endDate_ : noEnd_)->setChecked(true);
  connect(endDate_, &QRadioButton::toggled, end_, &QWidget::setEnabled);
  // The starting choice was made before the connection above, so no signal has set this state yet.
  end_->setEnabled(presenter_.hasEnd);
  layout->addWidget(duration);
  layout->addWidget(okCancel(this));

  // read() has to run first: showKind() writes the presenter's everyN back into the number box and
  // may narrow its range, so a number just typed would be lost. The buttons use clicked, which
  // setChecked() does not emit, so showKind() can set them without calling this again. The
  // connections below capture this lambda by value because it is a local of the constructor.
  auto kindChosen = [this](int kind) {
    read();
    presenter_.setKind(static_cast<RecurringSchedule::Kind>(kind));
    showKind(kind);
  };
  connect(daily_, &QRadioButton::clicked, this, [kindChosen] { kindChosen(RecurringSchedule::Daily); });
  connect(weekly_, &QRadioButton::clicked, this, [kindChosen] { kindChosen(RecurringSchedule::Weekly); });
  connect(monthly_, &QRadioButton::clicked, this, [kindChosen] { kindChosen(RecurringSchedule::Monthly); });
  // Shows the presenter's kind without going through kindChosen, so opening the dialog neither
  // reads the widgets back nor calls setKind().
  showKind(presenter_.kind());
}

// Only displays; it changes nothing in the presenter.
void RecurringScheduleDialog::showKind(int kind) {
  daily_->setChecked(kind == RecurringSchedule::Daily);
  weekly_->setChecked(kind == RecurringSchedule::Weekly);
  monthly_->setChecked(kind == RecurringSchedule::Monthly);
  pages_->setCurrentIndex(kind == RecurringSchedule::Monthly ? 1 : 0);
  // The range goes before the value, so the value is clamped to the new limit. With everyN at 100,
  // Weekly shows 52, and the next read() stores that 52; Daily would show 100.
  everyN_->setRange(1, kind == RecurringSchedule::Weekly ? 52 : 366);
  everyN_->setValue(presenter_.everyN);
  everyUnit_->setText(kind == RecurringSchedule::Weekly ? ts(86, "week(s)") : ts(84, "day(s)"));
  // Hidden boxes keep their ticks, so the chosen days survive a change to Daily and back as far as
  // the widgets go.
  for (QCheckBox* d : days_) d->setVisible(kind == RecurringSchedule::Weekly);
}

// Copies the hidden and disabled fields too, so the values of a form not chosen now are kept
// beside the flags that say which form counts. The kind is not copied here; kindChosen hands it
// over at the click.
void RecurringScheduleDialog::read() {
  presenter_.everyN = everyN_->value();
  for (int d = 0; d < 7; ++d) presenter_.weekdays[static_cast<size_t>(d)] = days_[d]->isChecked();
  presenter_.byWeekday = theForm_->isChecked();
  presenter_.dayOfMonth = dayOfMonth_->value();
  presenter_.monthsByDay = monthsByDay_->value();
  presenter_.weekNumber = weekNumber_->currentIndex() + 1;
  presenter_.weekday = weekday_->currentIndex();
  presenter_.monthsByWeekday = monthsByWeekday_->value();
  presenter_.onceADay = once_->isChecked();
  presenter_.timeOfDay = timeOfDay_->time();
  presenter_.everyHours = everyHours_->value();
  presenter_.windowStart = from_->time();
  presenter_.windowEnd = to_->time();
  presenter_.startDate = start_->date();
  presenter_.endDate = end_->date();
  presenter_.hasEnd = endDate_->isChecked();
}

// When the presenter refuses, the base class is not called and the dialog stays open with the
// user's input.
void RecurringScheduleDialog::accept() {
  read();
  if (presenter_.accept(prompter_)) QDialog::accept();
}

// Opens the presenter with the current time before the date and time boxes take their values from
// it. The last step, choose(), puts the buttons and enabled fields in line with the stored choice.
BackupScheduleDialog::BackupScheduleDialog(BackupSchedule& presenter, Prompter& prompter, QWidget* parent)
    : QDialog(parent), presenter_(presenter), prompter_(prompter) {
  setWindowTitle(QStringLiteral("Backup Schedule"));
  presenter_.open(QDateTime::currentDateTime());
  auto* layout = new QVBoxLayout(this);
  // These three buttons end up as children of the dialog itself, whatever nested layout holds
  // them, and so form one exclusive group.
  atStart_ = new QRadioButton(QStringLiteral("Start automatically when server starts"));
  oneTime_ = new QRadioButton(QStringLiteral("One time"));
  recurring_ = new QRadioButton(QStringLiteral("Recurring"));
  date_ = new QDateEdit(presenter_.date);
  date_->setCalendarPopup(true);
  time_ = new QTimeEdit(presenter_.time);
  time_->setDisplayFormat(QStringLiteral("HH:mm:ss"));
  summary_ = new QLineEdit;
  summary_->setReadOnly(true);
  summary_->setMinimumWidth(420);
  auto* change = new QPushButton(QStringLiteral("Change..."));
  change_ = change;
  layout->addWidget(atStart_);
  layout->addWidget(oneTime_);
  auto* when = new QFormLayout;
  when->addRow(QStringLiteral("On date:"), date_);
  when->addRow(QStringLiteral("At time:"), time_);
  auto* indent = new QHBoxLayout;
  indent->addSpacing(24);
  indent->addLayout(when);
  indent->addStretch();
  layout->addLayout(indent);
  layout->addWidget(recurring_);
  auto* summaryRow = new QHBoxLayout;
  summaryRow->addSpacing(24);
  summaryRow->addWidget(summary_, 1);
  summaryRow->addWidget(change);
  layout->addLayout(summaryRow);
  layout->addWidget(okCancel(this));
  connect(atStart_, &QRadioButton::clicked, this, [this] { choose(BackupSchedule::AtServerStart); });
  connect(oneTime_, &QRadioButton::clicked, this, [this] { choose(BackupSchedule::OneTime); });
  connect(recurring_, &QRadioButton::clicked, this, [this] { choose(BackupSchedule::Recurring); });
  // The result of exec() is not looked at: the summary is asked of the presenter afterwards, so it
  // shows the presenter's state after OK and Cancel alike.
  connect(change, &QPushButton::clicked, this, [this] {
    RecurringScheduleDialog dialog(presenter_.recurring(), prompter_, this);
    dialog.exec();
    summary_->setText(presenter_.shownSummary());
  });
  choose(presenter_.choice);
}

// Stores the choice first, so that the summary fetched at the end is asked for with the new choice
// in place. The constructor and the three click handlers all come through here, which keeps the
// enabled fields matched to the choice.
void BackupScheduleDialog::choose(int choice) {
  presenter_.choice = static_cast<BackupSchedule::Choice>(choice);
  atStart_->setChecked(choice == BackupSchedule::AtServerStart);
  oneTime_->setChecked(choice == BackupSchedule::OneTime);
  recurring_->setChecked(choice == BackupSchedule::Recurring);
  date_->setEnabled(choice == BackupSchedule::OneTime);
  time_->setEnabled(choice == BackupSchedule::OneTime);
  change_->setEnabled(choice == BackupSchedule::Recurring);
  summary_->setText(presenter_.shownSummary());
}

// Only the date and time need copying, as choose() has already stored the choice at each click.
void BackupScheduleDialog::accept() {
  presenter_.date = date_->date();
  presenter_.time = time_->time();
  if (presenter_.accept(prompter_)) QDialog::accept();
}

BackupPasswordDialog::BackupPasswordDialog(const QString& question, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Backup Password"));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(question);
  text->setWordWrap(true);
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  layout->addWidget(text);
  layout->addWidget(password_);
  layout->addWidget(okCancel(this));
  setMinimumWidth(380);
}

// Returns the text as UTF-8 bytes and empties the box, so a second call gives an empty array. Call
// it once, after the dialog was accepted.
QByteArray BackupPasswordDialog::takePassword() {
  QByteArray password = password_->text().toUtf8();
  password_->clear();
  return password;
}

// Builds the widgets empty and leaves their contents to refresh() at the end. Unlike the two
// schedule dialogs it does not open its presenter, so it shows whatever the presenter holds at
// that moment.
BackupSettingsDialog::BackupSettingsDialog(BackupSettings& presenter, Prompter& prompter, QWidget* parent)
    : QDialog(parent), presenter_(presenter), prompter_(prompter) {
  setWindowTitle(QStringLiteral("Backup Settings"));
  auto* layout = new QVBoxLayout(this);
  auto* notice = new QLabel(QStringLiteral(
      "This tool does NOT backup the vault archives. To backup the vault archives, set your normal backup routine "
      "to include the directories stored under the archive folder. This backup handles the settings and logins."));
  notice->setWordWrap(true);
  layout->addWidget(notice);

  auto* vaultBox = new QGroupBox(QStringLiteral("Vaults"));
  auto* vaultLayout = new QVBoxLayout(vaultBox);
  all_ = new QRadioButton(QStringLiteral("Include all vaults in backup."));
  selected_ = new QRadioButton(QStringLiteral("Include the selected vaults in backup."));
  vaults_ = new QListWidget;
  vaults_->setMaximumHeight(110);
  vaultLayout->addWidget(all_);
  vaultLayout->addWidget(selected_);
  vaultLayout->addWidget(vaults_);
  layout->addWidget(vaultBox);

  auto* form = new QGridLayout;
  location_ = new QLineEdit;
  auto* browse = new QPushButton(QStringLiteral("..."));
  schedule_ = new QCheckBox(QStringLiteral("Schedule"));
  summary_ = new QLineEdit;
  summary_->setReadOnly(true);
  summary_->setMinimumWidth(420);
  auto* scheduleButton = new QPushButton(QStringLiteral("..."));
  password_ = new QLineEdit;
  password_->setEchoMode(QLineEdit::Password);
  confirmation_ = new QLineEdit;
  confirmation_->setEchoMode(QLineEdit::Password);
  form->addWidget(new QLabel(QStringLiteral("Backup location:")), 0, 0);
  form->addWidget(location_, 0, 1);
  form->addWidget(browse, 0, 2);
  form->addWidget(schedule_, 1, 0);
  form->addWidget(summary_, 1, 1);
  form->addWidget(scheduleButton, 1, 2);
  form->addWidget(new QLabel(QStringLiteral("Password:")), 2, 0);
  form->addWidget(password_, 2, 1);
  form->addWidget(new QLabel(QStringLiteral("Confirm password:")), 3, 0);
  form->addWidget(confirmation_, 3, 1);
  layout->addLayout(form);

  // Buttons with ActionRole emit neither accepted nor rejected, so loading or starting a backup
  // does not close the dialog.
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  auto* load = buttons->addButton(QStringLiteral("Load backup..."), QDialogButtonBox::ActionRole);
  auto* now = buttons->addButton(QStringLiteral("Backup now..."), QDialogButtonBox::ActionRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);

  // read() comes first because refresh() rewrites the location and the vault ticks from the
  // presenter. The button is already checked when clicked arrives, so read() has stored the new
  // allVaults before setAllVaults() runs.
  connect(all_, &QRadioButton::clicked, this, [this] {
    read();
    presenter_.setAllVaults(true);
    refresh();
  });
  connect(selected_, &QRadioButton::clicked, this, [this] {
    read();
    presenter_.setAllVaults(false);
    refresh();
  });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, ts(70, "Choose Folder"), location_->text());
    // A cancelled folder choice gives an empty string and keeps the old location. A chosen one
    // changes only the box; the next read() takes it to the presenter.
    if (!folder.isEmpty()) location_->setText(folder);
  });
  // After refresh() the box shows the presenter's scheduleOn, which need not be what was clicked.
  connect(schedule_, &QCheckBox::clicked, this, [this](bool on) {
    read();
    presenter_.setScheduleOn(on);
    refresh();
  });
  // scheduleChosen() is called after OK and Cancel alike, and without the dialog's result.
  connect(scheduleButton, &QPushButton::clicked, this, [this] {
    read();
    BackupScheduleDialog dialog(presenter_.schedule(), prompter_, this);
    dialog.exec();
    presenter_.scheduleChosen();
    refresh();
  });
  // textEdited comes only from the user's typing, not from setText(), so the passwords that
  // refresh() fills in are not reported as edits. With textChanged they would be.
  connect(password_, &QLineEdit::textEdited, this, [this](const QString& text) { presenter_.editPassword(text); });
  connect(confirmation_, &QLineEdit::textEdited, this,
          [this](const QString& text) { presenter_.editConfirmation(text); });
  connect(now, &QPushButton::clicked, this, [this] { backupNow(); });
  connect(load, &QPushButton::clicked, this, [this] { loadBackup(); });
  refresh();
}

// Leaves out the passwords, which reach the presenter as they are typed, and the schedule, which
// has its own handlers. Row i of the list belongs to checked[i]; the loop stops at the shorter of
// the two, so a difference in length cannot index past either end.
void BackupSettingsDialog::read() {
  presenter_.location = location_->text();
  presenter_.allVaults = all_->isChecked();
  for (int i = 0; i < vaults_->count() && i < presenter_.checked.size(); ++i)
    presenter_.checked[i] = vaults_->item(i)->checkState() == Qt::Checked;
}

// Rebuilds the list in the order of vaultNames, which is what lets read() match rows to checked by
// index. Ticks not yet read are lost here, so callers run read() first.
void BackupSettingsDialog::refresh() {
  all_->setChecked(presenter_.allVaults);
  selected_->setChecked(!presenter_.allVaults);
  vaults_->clear();
  for (qsizetype i = 0; i < presenter_.vaultNames.size(); ++i) {
    // Giving the list as parent appends the item and makes the list its owner; clear() above
    // deletes the old items.
    auto* item = new QListWidgetItem(presenter_.vaultNames[i], vaults_);
    // value(i) gives false when checked is shorter than the names, so such a vault appears
    // unticked.
    item->setCheckState(presenter_.checked.value(i) ? Qt::Checked : Qt::Unchecked);
  }
  vaults_->setEnabled(!presenter_.allVaults);
  location_->setText(presenter_.location);
  schedule_->setChecked(presenter_.scheduleOn);
  summary_->setText(presenter_.scheduleSummary);
  // setText() leaves the cursor at the end; moving it to 0 shows the start of a summary too long
  // for the box.
  summary_->setCursorPosition(0);
  // Once the user has typed a password, both boxes are left alone, so a click on a vault choice
  // does not replace a half-typed entry.
  if (!presenter_.passwordEdited()) {
    password_->setText(presenter_.password());
    confirmation_->setText(presenter_.confirmation());
  }
  password_->setPlaceholderText(presenter_.passwordHint);
  confirmation_->setPlaceholderText(presenter_.passwordHint);
}

void BackupSettingsDialog::accept() {
  read();
  if (presenter_.accept()) QDialog::accept();
}

// Reads the widgets first, so the backup uses the settings as shown even though OK was not
// pressed. The progress window lives only for this call.
void BackupSettingsDialog::backupNow() {
  read();
  ProgressDialog progress(this);
  presenter_.backupNow(progress);
  refresh();
}

// read() runs before the file is proposed, so the presenter has the location as typed. An empty
// path means the user cancelled, and nothing is loaded.
void BackupSettingsDialog::loadBackup() {
  read();
  const QString path = QFileDialog::getOpenFileName(this, QString(), presenter_.proposedBackupFile());
  if (path.isEmpty()) return;
  // The presenter calls back with its question when it wants a password. False tells it that the
  // user cancelled, and password is then left untouched; the text is taken only after OK.
  presenter_.loadBackup(path, [this](const QString& question, QByteArray& password) {
    BackupPasswordDialog dialog(question, this);
    if (dialog.exec() != QDialog::Accepted) return false;
    password = dialog.takePassword();
    return true;
  });
}

}  // namespace gui::backup
