/*
 * Slides a small frameless notice up from below the work area, holds it there and slides it down
 * past the screen's edge. Start fixes the geometry and runs a repeating timer for OnSlideInTick,
 * which at the top hands over to a chain of single-shot timers for OnStayOrSlideOutTick. Both work
 * out the position afresh from a step counter, and a timer id of 0 means that no timer is pending.
 * A click or the close box stops the timers before closing.
 */
#include "desktop/shell/bubble_dlg.h"

#include <algorithm>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QLabel>
#include <QtWidgets/QToolButton>

#include "desktop/shell/look.h"
#include "desktop/shell/vyk_button.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

// The scheduler is held by reference and used again in the destructor, so it must outlive the
// bubble.
VelmoBubbleDLG::VelmoBubbleDLG(int kind, int completed, Scheduler& scheduler,
                               std::function<void()> onClick, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_scheduler(scheduler), m_onClick(std::move(onClick))
{
    setAttribute(Qt::WA_DeleteOnClose);
    // Keeps the keyboard focus in the window the user is working in when the notice appears.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowTitle(QStringLiteral("Velmo"));
    m_button = new CVELMOButton(this);
    m_button->setObjectName(QStringLiteral("2057"));
    m_button->setFont(ProgramFont(16));
    // The text is escaped so that a < or & in it shows as a character and isn't read as markup.
    m_button->SetMarkup(QStringLiteral("<div align=\"center\" style=\"color:#292929\">%1</div>")
                            .arg(TextFor(kind, completed).toHtmlEscaped()));
    connect(m_button, &QAbstractButton::clicked, this, &VelmoBubbleDLG::OnClick);
    m_caption = new QLabel(windowTitle(), this);
    m_caption->setObjectName(QStringLiteral("caption"));
    m_caption->setFont(ProgramFont(12));
    m_caption->setContentsMargins(4, 0, 0, 0);
    m_closeBox = new QToolButton(this);
    m_closeBox->setObjectName(QStringLiteral("closeBox"));
    m_closeBox->setText(QStringLiteral("\u00D7"));
    m_closeBox->setAutoRaise(true);
    // The close box only closes; the history page opens from a click on the notice.
    connect(m_closeBox, &QToolButton::clicked, this, &VelmoBubbleDLG::CloseBubble);
    setAutoFillBackground(true);
    QPalette frame = palette();
    frame.setColor(QPalette::Window, QColor(0xDF, 0xE6, 0xEE));
    setPalette(frame);
    // resizeEvent uses all three children, so they are created before the first resize.
    resize(DialogUnitsToPixels(139, 29) + QSize(0, kCaptionHeight));
}

// The timer callbacks capture this, so they must be stopped before the object goes.
VelmoBubbleDLG::~VelmoBubbleDLG()
{
    StopTimers();
    emit closed();
}

// Any completed value other than 1 reads as cancelled, and any kind other than 2 as a backup.
QString VelmoBubbleDLG::TextFor(int kind, int completed)
{
    const bool done = completed == 1;
    if (kind == 2)
        return QString::fromStdU16String(
            UiText(done ? wintext::IDS_BTN_RESTORE : wintext::IDS_BTN_RESTORE_CANCEL));
    return QString::fromStdU16String(
        UiText(done ? wintext::IDS_BTN_BACKUP : wintext::IDS_BTN_BACKUP_CANCEL));
}

void VelmoBubbleDLG::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A caption of 18 gives a box of 16, one pixel from the top and right edges; the same
    // one-pixel border is left around the button.
    const int box = kCaptionHeight - 2;
    m_closeBox->setGeometry(width() - box - 1, 1, box, box);
    m_caption->setGeometry(1, 1, width() - box - 3, kCaptionHeight - 2);
    m_button->setGeometry(rect().adjusted(1, kCaptionHeight, -1, -1));
}

int VelmoBubbleDLG::Step() const
{
    // At least one pixel, so a low bubble still arrives.
    return std::max(1, height() / 15);
}

int VelmoBubbleDLG::X() const
{
    return m_workArea.x() + m_workArea.width() - width() - 8;
}

void VelmoBubbleDLG::Start()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
    Start(work, screen ? screen->geometry().height() : work.height());
}

void VelmoBubbleDLG::Start(const QRect& workArea, int screenHeight)
{
    m_workArea = workArea;
    m_screenHeight = screenHeight;
    const int bottom = m_workArea.y() + m_workArea.height();
    move(X(), bottom + height());
    show();
    m_nSlideIn = 0;
    m_slideTimer = m_scheduler.Start(kTickMs, false, [this] { OnSlideInTick(); });
}

void VelmoBubbleDLG::OnSlideInTick()
{
    const int bottom = m_workArea.y() + m_workArea.height();
    const int step = Step();
    // The last step may overshoot: a height of 100 gives steps of 6 and ends at 102 above the
    // bottom. The first tick of the next phase puts the bubble exactly at its height.
    move(X(), bottom - step * m_nSlideIn);
    if (m_nSlideIn * step < height()) {
        ++m_nSlideIn;
        return;
    }
    // This timer repeats, so it has to be stopped before the stay begins, or both phases would
    // move the window.
    m_scheduler.Stop(m_slideTimer);
    m_slideTimer = 0;
    m_nSlideIn = 0;
    m_stayTimer = m_scheduler.Start(kStayMs, true, [this] { OnStayOrSlideOutTick(); });
}

void VelmoBubbleDLG::OnStayOrSlideOutTick()
{
    // The single-shot timer has just fired, so its id is dropped before StopTimers could use it
    // again.
    m_stayTimer = 0;
    const int bottom = m_workArea.y() + m_workArea.height();
    move(X(), bottom - height() + Step() * m_nSlideOut);
    // Tests against the screen, not the work area, so the bubble also travels past a panel at the
    // bottom.
    if (m_screenHeight < y()) {
        hide();
        m_nSlideOut = 0;
        return;
    }
    ++m_nSlideOut;
    m_stayTimer = m_scheduler.Start(kTickMs, true, [this] { OnStayOrSlideOutTick(); });
}

void VelmoBubbleDLG::StopTimers()
{
    if (m_slideTimer != 0)
        m_scheduler.Stop(m_slideTimer);
    if (m_stayTimer != 0)
        m_scheduler.Stop(m_stayTimer);
    m_slideTimer = m_stayTimer = 0;
    m_nSlideIn = m_nSlideOut = 0;
}

void VelmoBubbleDLG::OnClick()
{
    StopTimers();
    // The window deletes itself on close, so the callback is copied first and no member is touched
    // after close().
    const std::function<void()> onClick = m_onClick;
    close();
    if (onClick)
        onClick();
}

void VelmoBubbleDLG::CloseBubble()
{
    StopTimers();
    close();
}

} // namespace velmo::desktop
