#pragma once

#include <functional>

#include <QtCore/QRect>
#include <QtWidgets/QWidget>

#include "desktop/shell/seams.h"

class QLabel;
class QToolButton;

// The notice that slides up at the bottom right of the work area when a backup or restore has
// completed or was cancelled, stays five seconds and slides down again. A click opens the
// history page.
namespace velmo::desktop
{

class CVELMOButton;

class VelmoBubbleDLG : public QWidget
{
    Q_OBJECT

  public:
    static constexpr int kSlideInTimer = 3500;
    static constexpr int kStayTimer = 2006;
    static constexpr int kTickMs = 40;
    static constexpr int kStayMs = 5000;
    // Drawn by the bubble itself: it has no window-manager frame to carry them.
    static constexpr int kCaptionHeight = 18;

    // kind 0 backup, 2 restore; completed 1 or cancelled. onClick asks for the history page.
    VelmoBubbleDLG(int kind, int completed, Scheduler& scheduler, std::function<void()> onClick,
                   QWidget* parent = nullptr);
    ~VelmoBubbleDLG() override;

    // Places the bubble below the work area and starts the slide-in.
    void Start(const QRect& workArea, int screenHeight);
    // Start with the primary screen's work area.
    void Start();
    // Kills the timers and closes (the bubble deletes itself).
    void CloseBubble();

    static QString TextFor(int kind, int completed);
    CVELMOButton* Button() const { return m_button; }
    QLabel* Caption() const { return m_caption; }
    QToolButton* CloseBox() const { return m_closeBox; }

  signals:
    void closed();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    int Step() const;
    int X() const;
    void OnSlideInTick();
    void OnStayOrSlideOutTick();
    void StopTimers();
    void OnClick();

    Scheduler& m_scheduler;
    std::function<void()> m_onClick;
    CVELMOButton* m_button = nullptr;
    QLabel* m_caption = nullptr;
    QToolButton* m_closeBox = nullptr;
    QRect m_workArea;
    int m_screenHeight = 0;
    int m_nSlideIn = 0;
    int m_nSlideOut = 0;
    Scheduler::TimerId m_slideTimer = 0;
    Scheduler::TimerId m_stayTimer = 0;
};

} // namespace velmo::desktop
