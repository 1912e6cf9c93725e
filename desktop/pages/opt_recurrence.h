#pragma once

#include <functional>
#include <string>

#include <QtWidgets/QWidget>

#include "desktop/shell/ui_text.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;

// The three recurrence patterns of the Scheduling page: every N days or every weekday; every N
// weeks on chosen days; day N of every M months or the n-th day kind of every M months. Each
// checks its fields at every change, puts back the last accepted text of a field that fails,
// and reports a change once.
namespace velmo::desktop
{

class CVELMOOptPageDlg;
class Prompter;

// What the three patterns share: the sheet they report to and the invalid-pattern message.
class RecurrenceDialog : public QWidget
{
    Q_OBJECT

  public:
    RecurrenceDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, int pageBit,
                     const UiTextEntry& invalidText, QWidget* parent);

  protected:
    void ShowInvalid();
    // Puts text back into the edit, whole text selected.
    void RestoreEdit(QLineEdit* edit, const std::u16string& text);
    void Report();

    CVELMOOptPageDlg& m_sheet;
    Prompter& m_prompter;
    int m_pageBit;
    const UiTextEntry& m_invalidText;
    bool m_bLoaded = false;
    bool m_bUpdating = false; // controls being set by the program
};

class CDayDialog : public RecurrenceDialog
{
    Q_OBJECT

  public:
    CDayDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, QWidget* parent);

    void SetPattern(int everyWeekday, const std::u16string& everyDays);
    void ReRead();
    int EveryWeekday() const { return m_everyWeekday; }
    const std::u16string& EveryDays() const { return m_everyDays; }
    void EnableAll(bool enable);

    QLineEdit* DaysEdit() const { return m_days; }
    QRadioButton* EveryRadio() const { return m_every; }
    QRadioButton* WeekdayRadio() const { return m_weekday; }

  private:
    void ValidatePattern();
    void ReportChanges();

    QRadioButton* m_every;
    QRadioButton* m_weekday;
    QLineEdit* m_days;
    int m_everyWeekday = 0;
    std::u16string m_everyDays;
    int m_lastWeekday = 0;
    std::u16string m_lastDays;
};

class CWeekDialog : public RecurrenceDialog
{
    Q_OBJECT

  public:
    CWeekDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, QWidget* parent);

    void SetPattern(const std::u16string& everyWeeks, int dayMask);
    // What the dialog last read; ReRead reads and checks the controls again.
    void GetPattern(std::u16string& everyWeeks, int& dayMask) const;
    void ReRead();

    QLineEdit* WeeksEdit() const { return m_weeks; }
    QCheckBox* Day(int index) const { return m_days[index]; } // 0 Sunday .. 6 Saturday

  private:
    void ValidatePattern();
    void ReportChanges();

    QLineEdit* m_weeks;
    QCheckBox* m_days[7];
    std::u16string m_everyWeeks;
    int m_dayMask = 0;
    std::u16string m_lastWeeks;
    int m_lastMask = 0;
};

struct MonthPattern {
    int way = 0;
    std::u16string dayEveryMonth; // M for way 0
    std::u16string dayOfMonth;
    std::u16string weekEveryMonths; // M for way 1
    int weekOfMonth = 0;
    int weekDayOfMonth = 0;
    bool operator==(const MonthPattern&) const = default;
};

class CMonthDialog : public RecurrenceDialog
{
    Q_OBJECT

  public:
    // shortMonthWarned: the program's flag, cleared at every change of this pattern.
    CMonthDialog(CVELMOOptPageDlg& sheet, Prompter& prompter, int& shortMonthWarned,
                 QWidget* parent);

    void SetPattern(const MonthPattern& pattern);
    // What the dialog last read; ReRead reads and checks the controls again.
    const MonthPattern& GetPattern() const { return m_current; }
    void ReRead();
    void EnableControls(bool enable);

    QLineEdit* DayEdit() const { return m_day; }
    QLineEdit* EveryMonthsEdit() const { return m_everyMonths; }
    QLineEdit* WeekEveryMonthsEdit() const { return m_weekEveryMonths; }
    QRadioButton* DayRadio() const { return m_dayRadio; }
    QRadioButton* TheRadio() const { return m_theRadio; }

  private:
    void ValidatePattern();
    void ReportChanges();
    void ShowControls();

    int& m_shortMonthWarned;
    QRadioButton* m_dayRadio;
    QRadioButton* m_theRadio;
    QLineEdit* m_day;
    QLineEdit* m_everyMonths;
    QLineEdit* m_weekEveryMonths;
    QComboBox* m_weekOfMonth;
    QComboBox* m_weekDay;
    QWidget* m_texts[4];
    MonthPattern m_current;
    MonthPattern m_last;
};

} // namespace velmo::desktop
