/*
 * Builds one settings tab and carries a schedule record between its widgets and the application.
 * LoadOptions fills the widgets and takes a snapshot. User changes then run through ReRead, which
 * refreshes the cached fields and lets DetectChanges compare them with the snapshot and tell the
 * sheet. ApplyOptions goes the other way, building a record from the widgets and storing it both
 * here and in the application's options. The cached m_enabled and m_shownKind feed both the
 * comparison and the stored record, so they must be refreshed before either is made.
 */
#include "desktop/pages/opt_sch.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QTimeEdit>

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_recurrence.h"
#include "desktop/pages/opt_text.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

COptSch::COptSch(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet) : m_app(app), m_sheet(sheet)
{
    setObjectName(QStringLiteral("179"));
    KeyFilter::Apply(this, KeyFilter::kAll);
    setWindowTitle(OptText(opttext::IDD_OPTSCH));
    // A plain child widget does not fill its own background, so the white palette set below shows
    // only with this on.
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    m_enable = new QCheckBox(OptText(opttext::IDC_OPTSCH_CHECK1), this);
    m_enable->setObjectName(QStringLiteral("1067"));
    m_enable->setGeometry(DialogUnitsRect(10, 12, 150, 12));
    m_time = new QTimeEdit(this);
    m_time->setObjectName(QStringLiteral("1097"));
    m_time->setGeometry(DialogUnitsRect(164, 10, 60, 14));
    // The format is chosen from the picker's width, so the geometry has to be set first.
    m_time->setDisplayFormat(QString::fromStdU16String(PickerFormat(m_time->width())));
    auto* group = new QGroupBox(OptText(opttext::IDC_GROUP_RECUR), this);
    group->setObjectName(QStringLiteral("2053"));
    group->setGeometry(DialogUnitsRect(8, 32, 380, 96));
    const UiTextEntry* const kinds[3] = {&opttext::IDC_RADIO_DAY_DAY, &opttext::IDC_RADIO_WEEK,
                                         &opttext::IDC_RADIO_MONTH};
    auto* kindGroup = new QButtonGroup(this);
    for (int kind = 0; kind < 3; ++kind) {
        m_kinds[kind] = new QRadioButton(OptText(*kinds[kind]), group);
        m_kinds[kind]->setObjectName(QString::number(1166 + kind));
        m_kinds[kind]->setGeometry(DialogUnitsRect(8, 14 + kind * 18, 48, 12));
        kindGroup->addButton(m_kinds[kind], kind);
        // clicked comes from the user or from click(), not from setChecked(). Code that checks a
        // radio itself must therefore call OnRecurrenceRadio to swap the patterns, as LoadOptions
        // does.
        connect(m_kinds[kind], &QRadioButton::clicked, this, &COptSch::OnRecurrenceRadio);
    }
    m_kinds[0]->setChecked(true);
    // The three patterns share this rectangle, so only one may be visible at a time. Daily starts
    // visible to match the radio checked above.
    const QRect patternArea = DialogUnitsRect(60, 8, 310, 84);
    m_daily = new CDayDialog(sheet, app.Environment().prompter, group);
    m_weekly = new CWeekDialog(sheet, app.Environment().prompter, group);
    m_monthly =
        new CMonthDialog(sheet, app.Environment().prompter, sheet.ShortMonthWarned(), group);
    for (QWidget* pattern : {static_cast<QWidget*>(m_daily), static_cast<QWidget*>(m_weekly),
                             static_cast<QWidget*>(m_monthly)})
        pattern->setGeometry(patternArea);
    m_weekly->hide();
    m_monthly->hide();

    // ReRead reports a change only once a record has been loaded. Ticking the box marks the
    // schedule directly as well, so it counts even before that.
    connect(m_enable, &QCheckBox::clicked, this, [this] {
        EnableScheduleControls();
        ReRead();
        if (m_enable->isChecked())
            m_sheet.MarkScheduleChanged();
    });
    // Unlike clicked, timeChanged also fires when code sets the time. Without the guard, a second
    // LoadOptions would compare a half-filled page with the old snapshot and report a change
    // nobody made.
    connect(m_time, &QTimeEdit::timeChanged, this, [this] {
        if (!m_bUpdating)
            ReRead();
    });
    EnableScheduleControls();
}

// Takes the time live from the picker but the kind and the enabled state from cached fields, which
// ReRead and OnRecurrenceRadio keep up to date.
COptSch::Snapshot COptSch::Current() const
{
    const QTime time = m_time->time();
    return {m_shownKind, m_enabled, FormatClockTime({time.hour(), time.minute(), m_seconds})};
}

void COptSch::LoadOptions(const SchedulingOptions& record)
{
    m_bUpdating = true;
    m_record = record;
    m_enabled = record.m_bEnableScheduled;
    const std::optional<ClockTime> time = ParseClockTime(record.m_strScheduleTime);
    // A time that cannot be read shows midnight.
    const ClockTime clock = time.value_or(ClockTime{});
    m_seconds = clock.seconds;
    // The picker gets zero seconds and m_seconds holds the real ones. A loaded 21:30:45 that the
    // user moves to 22:00 is formatted from 22, 0 and 45.
    m_time->setTime(QTime(clock.hours, clock.minutes, 0));
    m_enable->setChecked(record.m_bEnableScheduled != 0);
    m_daily->SetPattern(record.m_nEveryWeekday, record.m_strEveryDays);
    m_weekly->SetPattern(record.m_strEveryWeeks, record.m_nDayOfWeek);
    m_monthly->SetPattern({record.m_nMonthScheduleWay, record.m_strDayEveryMonth,
                           record.m_strDayOfMonth, record.m_strWeekEveryMonths,
                           record.m_nWeekOfMonth, record.m_nWeekDayOfMonth});
    // A flag other than 1 or 2 falls back to 0, so m_kind stays a valid index into m_kinds.
    m_kind =
        (record.m_nScheduleFlag == 1 || record.m_nScheduleFlag == 2) ? record.m_nScheduleFlag : 0;
    m_kinds[m_kind]->setChecked(true);
    // Must precede the snapshot, because Current reads m_shownKind. OnRecurrenceRadio at the end
    // then finds nothing different and only shows the right pattern.
    m_shownKind = m_kind;
    m_snapshot = Current();
    m_bLoaded = true;
    m_bUpdating = false;
    EnableScheduleControls();
    OnRecurrenceRadio();
}

void COptSch::ReRead()
{
    m_enabled = m_enable->isChecked() ? 1 : 0;
    for (int kind = 0; kind < 3; ++kind) {
        if (m_kinds[kind]->isChecked())
            m_kind = kind;
    }
    if (m_bLoaded)
        DetectChanges();
}

// The snapshot moves forward on each check, so a change is measured against the previous check and
// not against the loaded record. Going from 21:30 to 22:00 and back reports two changes.
void COptSch::DetectChanges()
{
    const Snapshot now = Current();
    if (!(now == m_snapshot)) {
        m_sheet.SetApplyState(1, 0);
        m_sheet.MarkScheduleChanged();
    }
    m_snapshot = now;
}

// ReRead updates m_kind, but snapshots hold m_shownKind, so its own check misses a new kind. Once
// m_shownKind is copied, the second check catches it.
void COptSch::OnRecurrenceRadio()
{
    ReRead();
    m_shownKind = m_kind;
    m_daily->setVisible(m_kind == 0);
    m_weekly->setVisible(m_kind == 1);
    m_monthly->setVisible(m_kind == 2);
    if (m_bLoaded)
        DetectChanges();
}

// The box itself is left alone, so a schedule that is off can be turned on again.
void COptSch::EnableScheduleControls()
{
    const bool on = m_enable->isChecked();
    m_time->setEnabled(on);
    for (QRadioButton* radio : m_kinds)
        radio->setEnabled(on);
    m_daily->EnableAll(on);
    m_weekly->setEnabled(on);
    for (QWidget* child : m_weekly->findChildren<QWidget*>())
        child->setEnabled(on);
    m_monthly->EnableControls(on);
}

void COptSch::SetScheduleEnabled(int enable)
{
    m_bUpdating = true;
    m_enable->setChecked(enable != 0);
    m_bUpdating = false;
    COptionManager& options = m_app.m_options;
    options.LoadSchedulingOptions(m_app.Client());
    options.LoadPerformanceOptions(m_app.Client());
    options.LoadAdvancedOptions(m_app.Client());
    // Written after the three loads, so nothing they read in can replace the new value.
    options.m_scheduling.m_bEnableScheduled = enable != 0 ? 1 : 0;
    m_enabled = enable != 0 ? 1 : 0;
    EnableScheduleControls();
}

int COptSch::ApplyOptions()
{
    ReRead();
    // Starting from the last record keeps the stored time and pattern when the schedule is off, as
    // the branch below is then skipped.
    SchedulingOptions record = m_record;
    const QTime picked = m_time->time();
    if (m_enabled != 0) {
        // Only the chosen pattern is read and checked again: a hidden one that was never
        // filled in (a weekly one with no day ticked) must not stop a daily schedule.
        if (m_shownKind == 1)
            m_weekly->ReRead();
        else if (m_shownKind == 2)
            m_monthly->ReRead();
        else
            m_daily->ReRead();
        // Fields of all three patterns are copied, although only the chosen one was read again.
        record.m_nEveryWeekday = m_daily->EveryWeekday();
        record.m_strEveryDays = m_daily->EveryDays();
        m_weekly->GetPattern(record.m_strEveryWeeks, record.m_nDayOfWeek);
        const MonthPattern month = m_monthly->GetPattern();
        record.m_nMonthScheduleWay = month.way;
        record.m_strDayEveryMonth = month.dayEveryMonth;
        record.m_strDayOfMonth = month.dayOfMonth;
        record.m_strWeekEveryMonths = month.weekEveryMonths;
        record.m_nWeekOfMonth = month.weekOfMonth;
        record.m_nWeekDayOfMonth = month.weekDayOfMonth;
        record.m_strScheduleTime = FormatClockTime({picked.hour(), picked.minute(), m_seconds});
    }
    record.m_bEnableScheduled = m_enabled;
    record.m_nScheduleFlag = m_shownKind;
    // Runs whether or not the schedule is on, so strings carried over from the last record go
    // through it too.
    for (std::u16string* text :
         {&record.m_strEveryDays, &record.m_strEveryWeeks, &record.m_strDayEveryMonth,
          &record.m_strDayOfMonth, &record.m_strWeekEveryMonths})
        *text = StripLeadingZeros(*text);

    // toInt gives 0 for text that is not a number, which falls outside the 29 to 31 range below.
    const int day = QString::fromStdU16String(record.m_strDayOfMonth).toInt();
    // A reference into the sheet, also handed to the monthly pattern, so setting it to 1 here is
    // seen there and this message is not repeated while it stays set. The message does not stop
    // the apply: a monthly schedule on day 30 is stored once the box returns.
    int& warned = m_sheet.ShortMonthWarned();
    if (m_enabled == 1 && record.m_nMonthScheduleWay == 0 && day >= 29 && day <= 31 &&
        m_shownKind == 2 && warned == 0) {
        const std::u16string text = OptText16(opttext::IDC_WARNING_DAY_1) + u" " +
                                    QString::number(day).toStdU16String() + u" " +
                                    OptText16(opttext::IDC_WARNING_DAY_2);
        m_app.Environment().prompter.ShowMessage(
            {text, OptText16(wintext::IDS_OPT_GUI), BoxIcon::Exclamation, BoxButtons::Ok});
        warned = 1;
    }
    m_record = record;
    m_app.m_options.m_scheduling = record;
    return 1;
}

} // namespace velmo::desktop
