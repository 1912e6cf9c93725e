/*
 * Runs three small schedule editors on one common base. SetPattern loads an editor: it fills the
 * current and the last accepted values alike, then sets the controls with m_bUpdating on, so that
 * loading is not taken for an edit. A later user change goes through ReRead, ValidatePattern and
 * ReportChanges in that order, and a real difference ends in Report, which informs the sheet.
 * Until SetPattern has set m_bLoaded, ReRead copies the controls without checking or reporting.
 */
#include "desktop/pages/opt_recurrence.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_rules.h"
#include "desktop/pages/opt_text.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/seams.h"

namespace velmo::desktop
{

namespace
{

std::u16string Text(const QLineEdit* edit)
{
    return edit->text().toStdU16String();
}

QLineEdit* MakeEdit(QWidget* parent, const char* id, int maxLength, QRect rect)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setMaxLength(maxLength);
    edit->setGeometry(rect);
    return edit;
}

QLabel* MakeLabel(QWidget* parent, const QString& text, QRect rect)
{
    auto* label = new QLabel(text, parent);
    label->setGeometry(rect);
    return label;
}

// The order is a contract: the index is the bit number in the weekly day mask, and in the monthly
// list the same days follow three general entries.
const UiTextEntry* const kDayTexts[7] = {
    &opttext::IDC_SUNDAY,   &opttext::IDC_MONDAY, &opttext::IDC_TUESDAY, &opttext::IDC_WEDNESDAY,
    &opttext::IDC_THURSDAY, &opttext::IDC_FRIDAY, &opttext::IDC_SATURDAY};

} // namespace

// The sheet, the prompter and the text entry are kept as references, so they must outlive the
// dialog. The derived class chooses the page bit and the message.
RecurrenceDialog::RecurrenceDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, int pageBit,
                                   const UiTextEntry& invalidText, QWidget* parent)
    : QWidget(parent), m_sheet(sheet), m_prompter(prompter), m_pageBit(pageBit),
      m_invalidText(invalidText)
{
}

void RecurrenceDialog::ShowInvalid()
{
    m_prompter.ShowMessage({OptText16(m_invalidText), OptText16(wintext::IDS_OPT_GUI),
                            BoxIcon::Exclamation, BoxButtons::Ok});
}

// setText emits textChanged at once, and the flag keeps that from starting a second ReRead inside
// the first. Selecting the text lets the next key replace it in one step, without passing through
// an empty field, which would be rejected.
void RecurrenceDialog::RestoreEdit(QLineEdit* edit, const std::u16string& text)
{
    m_bUpdating = true;
    edit->setText(QString::fromStdU16String(text));
    edit->selectAll();
    m_bUpdating = false;
}

void RecurrenceDialog::Report()
{
    m_sheet.SetApplyState(1, m_pageBit);
    m_sheet.MarkScheduleChanged();
}

// ---- daily

CDayDialog::CDayDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, QWidget* parent)
    : RecurrenceDialog(sheet, prompter, kBitDaily, opttext::kNotValidDailyWeekly, parent)
{
    setObjectName(QStringLiteral("220"));
    m_every = new QRadioButton(OptText(opttext::IDC_RADIO_DAY), this);
    m_every->setObjectName(QStringLiteral("1169"));
    m_every->setGeometry(DialogUnitsRect(6, 6, 40, 12));
    m_days = MakeEdit(this, "2034", 3, DialogUnitsRect(48, 5, 26, 13));
    MakeLabel(this, OptText(opttext::IDC_STATIC_DAY), DialogUnitsRect(80, 7, 60, 10));
    m_weekday = new QRadioButton(OptText(opttext::IDC_RADIO_DAY_WEEK), this);
    m_weekday->setObjectName(QStringLiteral("1171"));
    m_weekday->setGeometry(DialogUnitsRect(6, 24, 120, 12));
    // The button ids equal the values of m_everyWeekday, 0 for a day count and 1 for weekdays.
    auto* group = new QButtonGroup(this);
    group->addButton(m_every, 0);
    group->addButton(m_weekday, 1);
    m_every->setChecked(true);

    connect(m_every, &QRadioButton::clicked, this, [this] {
        m_days->setEnabled(true);
        ReRead();
    });
    connect(m_weekday, &QRadioButton::clicked, this, [this] {
        m_days->setEnabled(false);
        ReRead();
    });
    connect(m_days, &QLineEdit::textChanged, this, [this] {
        if (!m_bUpdating)
            ReRead();
    });
}

// The given text becomes the one a rejected entry falls back to and is not checked here, so
// callers need to pass a valid count. A non-zero everyWeekday is stored as 1, which keeps it
// comparable with what ReRead produces.
void CDayDialog::SetPattern(int everyWeekday, const std::u16string& everyDays)
{
    m_everyWeekday = everyWeekday != 0 ? 1 : 0;
    m_everyDays = everyDays;
    m_lastWeekday = m_everyWeekday;
    m_lastDays = m_everyDays;
    m_bUpdating = true;
    m_days->setText(QString::fromStdU16String(everyDays));
    (m_everyWeekday != 0 ? m_weekday : m_every)->setChecked(true);
    m_bUpdating = false;
    m_bLoaded = true;
}

// The count is read and checked in weekday mode too, although the edit is disabled by a click on
// that radio.
void CDayDialog::ReRead()
{
    m_everyDays = Text(m_days);
    m_everyWeekday = m_weekday->isChecked() ? 1 : 0;
    if (!m_bLoaded)
        return;
    ValidatePattern();
    ReportChanges();
}

// Checking happens at each keystroke, so the fallback is the last accepted keystroke. With "5"
// selected, typing 3 is accepted and reported; typing 1 after it makes "31", which is refused, and
// "3" comes back, not "5".
void CDayDialog::ValidatePattern()
{
    // The service keeps a daily count only within 1..30 and reads any other as 1.
    if (PatternTextValid(m_everyDays, 30))
        return;
    ShowInvalid();
    m_everyDays = m_lastDays;
    RestoreEdit(m_days, m_everyDays);
}

void CDayDialog::ReportChanges()
{
    // The texts are compared, not the numbers, so "5" changed to "05" is reported. A refused count
    // equals the last one by now and causes no report by itself.
    if (m_everyDays != m_lastDays || m_everyWeekday != m_lastWeekday)
        Report();
    m_lastDays = m_everyDays;
    m_lastWeekday = m_everyWeekday;
}

// A child disabled by its own setEnabled call stays disabled when its parent is enabled again, so
// the children have to be switched in both directions.
void CDayDialog::EnableAll(bool enable)
{
    setEnabled(enable);
    for (QWidget* child : findChildren<QWidget*>())
        child->setEnabled(enable);
}

// ---- weekly

CWeekDialog::CWeekDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, QWidget* parent)
    : RecurrenceDialog(sheet, prompter, kBitWeekly, opttext::kNotValidDailyWeekly, parent)
{
    setObjectName(QStringLiteral("221"));
    MakeLabel(this, OptText(opttext::IDC_WEEK_STATIC1), DialogUnitsRect(6, 7, 54, 10));
    m_weeks = MakeEdit(this, "1170", 2, DialogUnitsRect(62, 5, 22, 13));
    MakeLabel(this, OptText(opttext::IDC_WEEK_STATIC2), DialogUnitsRect(90, 7, 140, 10));
    for (int day = 0; day < 7; ++day) {
        m_days[day] = new QCheckBox(OptText(*kDayTexts[day]), this);
        m_days[day]->setObjectName(QString::number(1172 + day));
        // Four boxes fit in a row: day 5, Friday, gets column 1 and row 1, that is x 76 and y 40
        // in dialog units.
        m_days[day]->setGeometry(DialogUnitsRect(6 + (day % 4) * 70, 24 + (day / 4) * 16, 68, 12));
        connect(m_days[day], &QCheckBox::clicked, this, &CWeekDialog::ReRead);
    }
    connect(m_weeks, &QLineEdit::textChanged, this, [this] {
        if (!m_bUpdating)
            ReRead();
    });
}

// Bit 0 is Sunday and bit 6 Saturday; higher bits are dropped. A mask of 0x2a, bits 1, 3 and 5,
// checks Monday, Wednesday and Friday. The week text is taken unchecked and serves as the fallback
// for a refused entry.
void CWeekDialog::SetPattern(const std::u16string& everyWeeks, int dayMask)
{
    m_everyWeeks = m_lastWeeks = everyWeeks;
    m_dayMask = m_lastMask = dayMask & 0x7f;
    m_bUpdating = true;
    m_weeks->setText(QString::fromStdU16String(everyWeeks));
    for (int day = 0; day < 7; ++day)
        m_days[day]->setChecked((dayMask & (1 << day)) != 0);
    m_bUpdating = false;
    m_bLoaded = true;
}

void CWeekDialog::GetPattern(std::u16string& everyWeeks, int& dayMask) const
{
    everyWeeks = m_everyWeeks;
    dayMask = m_dayMask;
}

void CWeekDialog::ReRead()
{
    m_everyWeeks = Text(m_weeks);
    m_dayMask = 0;
    for (int day = 0; day < 7; ++day)
        m_dayMask |= m_days[day]->isChecked() ? (1 << day) : 0;
    if (!m_bLoaded)
        return;
    // A week without a day is refused by selecting all seven, not by going back to the last mask.
    // Unchecking a lone Monday thus turns 0x02 into 0x7f, which ReportChanges then reports.
    // setChecked does not emit clicked, so this loop does not enter ReRead again, and the mask has
    // to be set by hand.
    if (m_dayMask == 0) {
        ShowInvalid();
        for (QCheckBox* box : m_days)
            box->setChecked(true);
        m_dayMask = 0x7f;
    }
    ValidatePattern();
    ReportChanges();
}

// No upper limit is passed; the edit's two characters already keep typed counts within 1..99.
void CWeekDialog::ValidatePattern()
{
    if (PatternTextValid(m_everyWeeks))
        return;
    ShowInvalid();
    m_everyWeeks = m_lastWeeks;
    RestoreEdit(m_weeks, m_everyWeeks);
}

void CWeekDialog::ReportChanges()
{
    if (m_everyWeeks != m_lastWeeks || m_dayMask != m_lastMask)
        Report();
    // The accepted values become the base for the next comparison and the fallback for the next
    // refused text.
    m_lastWeeks = m_everyWeeks;
    m_lastMask = m_dayMask;
}

// ---- monthly

CMonthDialog::CMonthDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, int& shortMonthWarned,
                           QWidget* parent)
    : RecurrenceDialog(sheet, prompter, kBitMonthly, opttext::IDC_WARNING_NOT_VAILD, parent),
      m_shortMonthWarned(shortMonthWarned)
{
    setObjectName(QStringLiteral("222"));
    const QString ofEvery = OptText(opttext::IDC_MONTH_STATIC1);
    const QString months = OptText(opttext::IDC_MONTH_STATIC2);
    m_dayRadio = new QRadioButton(OptText(opttext::IDC_MONTH_RADIO1), this);
    m_dayRadio->setObjectName(QStringLiteral("1179"));
    m_dayRadio->setGeometry(DialogUnitsRect(6, 6, 40, 12));
    m_day = MakeEdit(this, "1170", 2, DialogUnitsRect(48, 5, 22, 13));
    m_texts[0] = MakeLabel(this, ofEvery, DialogUnitsRect(76, 7, 40, 10));
    m_everyMonths = MakeEdit(this, "1180", 2, DialogUnitsRect(118, 5, 22, 13));
    m_texts[1] = MakeLabel(this, months, DialogUnitsRect(146, 7, 50, 10));
    m_theRadio = new QRadioButton(OptText(opttext::IDC_MONTH_RADIO2), this);
    m_theRadio->setObjectName(QStringLiteral("1181"));
    m_theRadio->setGeometry(DialogUnitsRect(6, 26, 40, 12));
    m_weekOfMonth = new QComboBox(this);
    m_weekOfMonth->setObjectName(QStringLiteral("1182"));
    m_weekOfMonth->setGeometry(DialogUnitsRect(48, 24, 50, 14));
    // The position in this list is the value stored in weekOfMonth, 0 for the first entry to 4 for
    // the last, so reordering would change the meaning of existing patterns.
    for (const UiTextEntry* text :
         {&opttext::FIRST, &opttext::SECOND, &opttext::THIRD, &opttext::FOURTH, &opttext::LAST})
        m_weekOfMonth->addItem(OptText(*text));
    m_weekDay = new QComboBox(this);
    m_weekDay->setObjectName(QStringLiteral("1183"));
    m_weekDay->setGeometry(DialogUnitsRect(102, 24, 62, 14));
    // Positions are stored as weekDayOfMonth: 0 to 2 are the general kinds and 3 to 9 are Sunday
    // to Saturday, so Tuesday is 3 + 2 = 5.
    m_weekDay->addItem(OptText(opttext::DAY));
    m_weekDay->addItem(OptText(opttext::WEEKDAY));
    m_weekDay->addItem(OptText(opttext::WEEKEND));
    for (int day = 0; day < 7; ++day)
        m_weekDay->addItem(OptText(*kDayTexts[day]));
    m_texts[2] = MakeLabel(this, ofEvery, DialogUnitsRect(6, 44, 40, 10));
    m_weekEveryMonths = MakeEdit(this, "1005", 2, DialogUnitsRect(48, 42, 22, 13));
    m_texts[3] = MakeLabel(this, months, DialogUnitsRect(76, 44, 50, 10));
    auto* group = new QButtonGroup(this);
    group->addButton(m_dayRadio, 0);
    group->addButton(m_theRadio, 1);
    m_dayRadio->setChecked(true);

    connect(m_dayRadio, &QRadioButton::clicked, this, [this] {
        // The way is set before ShowControls because EnableControls picks the fields to enable
        // from it; ReRead would set it too late.
        m_current.way = 0;
        ShowControls();
        ReRead();
    });
    connect(m_theRadio, &QRadioButton::clicked, this, [this] {
        m_current.way = 1;
        ShowControls();
        ReRead();
    });
    for (QLineEdit* edit : {m_day, m_everyMonths, m_weekEveryMonths}) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            if (!m_bUpdating)
                ReRead();
        });
    }
    for (QComboBox* combo : {m_weekOfMonth, m_weekDay}) {
        // This signal also fires when code sets the index, hence the flag test. Connecting after
        // the lists are filled keeps the first addItem, which selects entry 0, from being handled.
        connect(combo, &QComboBox::currentIndexChanged, this, [this] {
            if (!m_bUpdating)
                ReRead();
        });
    }
}

void CMonthDialog::SetPattern(const MonthPattern& pattern)
{
    m_current = m_last = pattern;
    m_bUpdating = true;
    (pattern.way == 1 ? m_theRadio : m_dayRadio)->setChecked(true);
    m_day->setText(QString::fromStdU16String(pattern.dayOfMonth));
    m_everyMonths->setText(QString::fromStdU16String(pattern.dayEveryMonth));
    m_weekEveryMonths->setText(QString::fromStdU16String(pattern.weekEveryMonths));
    m_weekOfMonth->setCurrentIndex(pattern.weekOfMonth);
    m_weekDay->setCurrentIndex(pattern.weekDayOfMonth);
    m_bUpdating = false;
    m_bLoaded = true;
    ShowControls();
}

// Reads the fields of both ways, so the values of the way not chosen stay in the pattern.
void CMonthDialog::ReRead()
{
    m_current.way = m_theRadio->isChecked() ? 1 : 0;
    m_current.dayOfMonth = Text(m_day);
    m_current.dayEveryMonth = Text(m_everyMonths);
    m_current.weekEveryMonths = Text(m_weekEveryMonths);
    m_current.weekOfMonth = m_weekOfMonth->currentIndex();
    m_current.weekDayOfMonth = m_weekDay->currentIndex();
    if (!m_bLoaded)
        return;
    ValidatePattern();
    ReportChanges();
}

// Checks the fields of the chosen way alone. The month interval is looked at after the day has
// passed, so one call shows at most one message. Day "32" is refused, while "31" passes even
// though some months are shorter.
void CMonthDialog::ValidatePattern()
{
    // On failure this resets both the stored field and its edit to the last accepted text, so
    // ReportChanges sees no difference in that field.
    const auto check = [this](QLineEdit* edit, std::u16string& field, const std::u16string& last,
                              std::optional<int> maxValue) {
        if (PatternTextValid(field, maxValue))
            return true;
        ShowInvalid();
        field = last;
        RestoreEdit(edit, field);
        return false;
    };
    if (m_current.way == 1) {
        check(m_weekEveryMonths, m_current.weekEveryMonths, m_last.weekEveryMonths, {});
        return;
    }
    if (check(m_day, m_current.dayOfMonth, m_last.dayOfMonth, 31))
        check(m_everyMonths, m_current.dayEveryMonth, m_last.dayEveryMonth, {});
}

void CMonthDialog::ReportChanges()
{
    // The comparison covers the whole pattern, including the way not chosen. The caller's flag is
    // cleared on a real difference, so neither loading a pattern nor a refused text resets it.
    if (!(m_current == m_last)) {
        Report();
        m_shortMonthWarned = 0;
    }
    m_last = m_current;
}

// Called after the way changes. The early return matters because EnableControls(true) would switch
// on a dialog that was disabled on purpose; the right fields are then chosen when
// EnableControls(true) is called later.
void CMonthDialog::ShowControls()
{
    if (!isEnabled())
        return;
    EnableControls(true);
}

// Disabling reaches every child, but enabling must not: the radios and labels come back, then the
// edits and lists of the chosen way, while those of the other way are turned off.
void CMonthDialog::EnableControls(bool enable)
{
    setEnabled(enable);
    if (!enable) {
        for (QWidget* child : findChildren<QWidget*>())
            child->setEnabled(false);
        return;
    }
    for (QWidget* w : {static_cast<QWidget*>(m_dayRadio), static_cast<QWidget*>(m_theRadio)})
        w->setEnabled(true);
    for (QWidget* text : m_texts)
        text->setEnabled(true);
    const bool dayWay = m_current.way != 1;
    m_day->setEnabled(dayWay);
    m_everyMonths->setEnabled(dayWay);
    m_weekEveryMonths->setEnabled(!dayWay);
    m_weekOfMonth->setEnabled(!dayWay);
    m_weekDay->setEnabled(!dayWay);
}

} // namespace velmo::desktop
