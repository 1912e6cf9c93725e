#pragma once

#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "desktop/pages/opt_rules.h"
#include "desktop/shell/option_records.h"

class QCheckBox;
class QLabel;
class QRadioButton;
class QSlider;
class QTimeEdit;

// The Performance tab: backup and restore bandwidth throttling and when it applies.
namespace velmo::desktop
{

class CVELMOGUIApp;
class CVELMOOptPageDlg;

class COptPfm : public QWidget
{
    Q_OBJECT

  public:
    COptPfm(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet);

    void LoadOptions(const PerformanceOptions& record);
    // Stores the page into the application's performance section; 1.
    int ApplyOptions();
    void UpdateThrottleControls();

    QCheckBox* BackupBox() const { return m_backup; }
    QCheckBox* RestoreBox() const { return m_restore; }
    QSlider* BackupSlider() const { return m_backupSlider; }
    QSlider* RestoreSlider() const { return m_restoreSlider; }
    QLabel* BackupRate() const { return m_backupRate; }
    QLabel* RestoreRate() const { return m_restoreRate; }
    QRadioButton* AlwaysRadio() const { return m_always; }
    QRadioButton* BetweenRadio() const { return m_between; }
    QTimeEdit* StartPicker() const { return m_start; }
    QTimeEdit* EndPicker() const { return m_end; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void ReRead();
    void DetectChanges();
    PerformanceOptions Current() const;

    CVELMOGUIApp& m_app;
    CVELMOOptPageDlg& m_sheet;
    QCheckBox* m_backup;
    QCheckBox* m_restore;
    QSlider* m_backupSlider;
    QSlider* m_restoreSlider;
    QLabel* m_backupRate;
    QLabel* m_restoreRate;
    QRadioButton* m_always;
    QRadioButton* m_between;
    QTimeEdit* m_start;
    QTimeEdit* m_end;
    QLabel* m_and;
    // The rates in KB/s: the loaded ones stay until the user moves a slider, even beyond the
    // slider's range.
    int m_backupKb = 1024;
    int m_restoreKb = 1024;
    int m_startSeconds = 0;
    int m_endSeconds = 0;
    PerformanceOptions m_snapshot;
    QRectF m_arrow;
    bool m_bLoaded = false;
    bool m_bUpdating = false;
};

} // namespace velmo::desktop
