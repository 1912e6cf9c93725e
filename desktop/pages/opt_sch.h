#pragma once

#include <QtWidgets/QWidget>

#include "desktop/pages/opt_rules.h"
#include "desktop/shell/option_records.h"

class QCheckBox;
class QRadioButton;
class QTimeEdit;

// The Scheduling tab: scheduled backups on or off, their time of day and how they recur.
namespace velmo::desktop
{

class CDayDialog;
class CMonthDialog;
class CVELMOGUIApp;
class CVELMOOptPageDlg;
class CWeekDialog;

class COptSch : public QWidget
{
    Q_OBJECT

  public:
    COptSch(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet);

    void LoadOptions(const SchedulingOptions& record);
    // Stores the page into the application's scheduling section; 1.
    int ApplyOptions();
    // The tray's toggle: the box and the application's section, nothing written.
    void SetScheduleEnabled(int enable);
    void EnableScheduleControls();

    QCheckBox* EnableBox() const { return m_enable; }
    QTimeEdit* TimePicker() const { return m_time; }
    QRadioButton* KindRadio(int kind) const { return m_kinds[kind]; }
    CDayDialog& Daily() const { return *m_daily; }
    CWeekDialog& Weekly() const { return *m_weekly; }
    CMonthDialog& Monthly() const { return *m_monthly; }
    int ShownKind() const { return m_shownKind; }

  private:
    void ReRead();
    void DetectChanges();
    void OnRecurrenceRadio();

    CVELMOGUIApp& m_app;
    CVELMOOptPageDlg& m_sheet;
    QCheckBox* m_enable;
    QTimeEdit* m_time;
    QRadioButton* m_kinds[3];
    CDayDialog* m_daily;
    CWeekDialog* m_weekly;
    CMonthDialog* m_monthly;
    SchedulingOptions m_record; // the last load or apply
    int m_seconds = 0;          // the picker shows no seconds; the loaded ones are kept
    int m_enabled = 0;
    int m_kind = 0;
    int m_shownKind = 0;
    struct Snapshot {
        int kind = 0;
        int enabled = 0;
        std::u16string time;
        bool operator==(const Snapshot&) const = default;
    } m_snapshot;
    bool m_bLoaded = false;
    bool m_bUpdating = false;

    Snapshot Current() const;
};

} // namespace velmo::desktop
