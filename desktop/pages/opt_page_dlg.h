#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include "desktop/pages/opt_rules.h"

class QPushButton;
class QTabWidget;

// The options page of the main window: Scheduling, Performance and Advanced under one Apply
// button, which is enabled while a page holds a change and no page holds invalid input.
namespace velmo::desktop
{

class CVELMOGUIApp;
class COptAdv;
class COptPfm;
class COptSch;

class CVELMOOptPageDlg : public QWidget
{
    Q_OBJECT

  public:
    explicit CVELMOOptPageDlg(CVELMOGUIApp& app, QWidget* parent = nullptr);
    ~CVELMOOptPageDlg() override;

    // Reloads the three sections from the service into the pages.
    void LoadOptionsIntoPages();
    void MarkScheduleChanged() { m_bScheduleChanged = true; }
    void SetApplyState(int valid, int pageBit);
    // The Apply button: nothing is written when the Advanced page refuses.
    void ApplyButtonForm();
    // Enter or Space on the tabs: the other sections are written even when Advanced refuses.
    void ApplyKeyForm();
    void SetActivePage(int index);

    bool ApplyPending() const { return m_bApplyPending; }
    bool Applied() const { return m_bApplied; }
    uint32_t InvalidMask() const { return m_mask.Mask(); }
    bool ScheduleChanged() const { return m_bScheduleChanged; }
    int& ShortMonthWarned() { return m_shortMonthWarned; }

    COptSch& Scheduling() const { return *m_sch; }
    COptPfm& Performance() const { return *m_pfm; }
    COptAdv& Advanced() const { return *m_adv; }
    QPushButton* ApplyButton() const { return m_apply; }
    QTabWidget* Tabs() const { return m_tabs; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void Apply(bool buttonForm);

    CVELMOGUIApp& m_app;
    QTabWidget* m_tabs;
    QPushButton* m_apply;
    COptPfm* m_pfm;
    COptSch* m_sch;
    COptAdv* m_adv;
    ApplyStateMask m_mask;
    bool m_bScheduleChanged = false;
    int m_lastKind = 0;
    bool m_bApplyPending = false;
    bool m_bApplied = false;
    // Set at start: the short-month warning shows only after the monthly pattern changed.
    int m_shortMonthWarned = 1;
};

// Asked when the user leaves the options page with changes not applied: kIdOk applies.
class COptWarningDlg : public QDialog
{
    Q_OBJECT

  public:
    explicit COptWarningDlg(QWidget* parent = nullptr);
};

} // namespace velmo::desktop
