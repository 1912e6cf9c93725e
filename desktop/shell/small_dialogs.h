#pragma once

#include <functional>

#include <QtGui/QPixmap>
#include <QtWidgets/QDialog>

#include "desktop/shell/seams.h"

class QLabel;

namespace velmo::desktop
{

class CEZSnakeCtrl;
class ServiceApi;

// "Please wait while Velmo is exiting..." with a busy bar, shown while the exit work runs. It
// ticks on timer 1527 every 25 ms and closes itself on the first tick after isDone answers
// true.
class CExitSavingDlg : public QDialog
{
    Q_OBJECT

  public:
    static constexpr int kTimerId = 1527;
    static constexpr int kTickMs = 25;

    CExitSavingDlg(Scheduler& scheduler, std::function<bool()> isDone, QWidget* parent = nullptr);
    ~CExitSavingDlg() override;

    CEZSnakeCtrl* Snake() const { return m_snake; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void OnTimer();

    Scheduler& m_scheduler;
    std::function<bool()> m_isDone;
    Scheduler::TimerId m_timer = 0;
    QPixmap m_background;
    CEZSnakeCtrl* m_snake = nullptr;
};

// The picture shown while the silent sign-in runs.
class CVELMOWelcomeDlg : public QDialog
{
    Q_OBJECT

  public:
    explicit CVELMOWelcomeDlg(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_picture;
};

// The first-run notice with OK and Cancel. Either answer marks the first run as done (the
// flag and "First run Flag" = 1 through the service); OK also asks for the backup-set page.
// Keys answer it as any box: Enter presses OK, Escape and the close box cancel.
class CVykMessageBox : public QDialog
{
    Q_OBJECT

  public:
    CVykMessageBox(const QString& message, const QString& caption, int& firstRunFlag,
                   ServiceApi* api, std::function<void(int)> switchPage, QWidget* parent = nullptr);

    void OnOK();
    void OnCancel();

    void reject() override;

  private:
    void MarkFirstRunDone();

    int& m_firstRunFlag;
    ServiceApi* m_api;
    std::function<void(int)> m_switchPage;
};

} // namespace velmo::desktop
