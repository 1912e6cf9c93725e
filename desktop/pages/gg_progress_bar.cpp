/*
 * Draws a progress bar that is in one of three modes: a percent bar, a moving marquee or a line of
 * text. The setters only change the mode flags, the texts and the timer; paintEvent then picks the
 * drawing, with text mode first, then the marquee, then the bar. The marquee's timer does no more
 * than ask for repaints, and the position moves on while painting. That position lives in one
 * static object shared by all bars.
 */
#include "desktop/pages/gg_progress_bar.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>

#include "desktop/shell/look.h"

namespace velmo::desktop
{

namespace
{

const QColor kOuterFrame(147, 147, 147);
const QColor kTrough(235, 235, 235);
const QColor kInnerFrame(206, 206, 206);
const QColor kGradientTop(156, 156, 156);
const QColor kGradientBottom(54, 54, 54);
const QColor kCaptionOverFill(255, 255, 255);
const QColor kCaptionOverTrough(117, 117, 117);
const QColor kTextModeBackground(223, 223, 223);
const QColor kTextModeText(0, 0, 0);

// The way back is shorter than the way out because it stops at 2, and the next frame starts again
// at 0.
constexpr int kMarqueeOutFrames = 20;
constexpr int kMarqueeBackFrames = 18;

// Rectangles here are edge-exclusive on the right and bottom, as the drawing rules count them.
QRect Span(int left, int top, int right, int bottom)
{
    // QRect's corner constructor counts both corners as inside, hence the minus 1: Span(1, 0, 298,
    // 20) is 297 pixels wide and 20 high.
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

void FillGradient(QPainter& painter, const QRect& area)
{
    // A small percent on a narrow bar can leave no column to fill.
    if (area.isEmpty())
        return;
    QLinearGradient gradient(area.topLeft(), area.bottomLeft());
    gradient.setColorAt(0, kGradientTop);
    gradient.setColorAt(1, kGradientBottom);
    painter.fillRect(area, gradient);
}

} // namespace

// Gives 0 to 20 on the way out, then 20 - back for back = 1 to 18, which is 19 down to 2. The call
// after that gives 0 again.
int MarqueePhase::NextFrame()
{
    if (phase <= kMarqueeOutFrames) {
        const int at = phase;
        // The turning point: phase goes on to 21, which sends the following calls to the way back,
        // and back starts there at 1.
        if (phase == kMarqueeOutFrames)
            back = 1;
        ++phase;
        return at;
    }
    const int at = kMarqueeOutFrames - back;
    // The value that ++back leaves behind does not matter, as back is set to 1 again at the next
    // turning point.
    if (back == kMarqueeBackFrames)
        phase = 0;
    ++back;
    return at;
}

CGGProgressBar::CGGProgressBar(QWidget* parent) : QWidget(parent), m_font(ProgramFont(14))
{
    m_timer.setInterval(kMarqueeIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

MarqueePhase& CGGProgressBar::SharedPhase()
{
    static MarqueePhase phase;
    return phase;
}

// For a width of 457 this is 384 / 20 = 19. Integer division drops the fraction towards zero, so
// 54 (-19 / 20) and 92 (19 / 20) both give 0, and 53 gives -1.
int CGGProgressBar::MarqueeStep(int width)
{
    // Narrowed by one pixel on the left and two on the right.
    return ((width - 2) - 1 - 70) / 20;
}

void CGGProgressBar::StopMarquee()
{
    m_timer.stop();
    m_bMarquee = false;
}

void CGGProgressBar::SetRangeAndText(const std::u16string& text, int percent)
{
    StopMarquee();
    m_bTextMode = false;
    // 0 is kept for a bar that was never given a percent, which paintEvent leaves unpainted.
    m_nPercent = percent == 0 ? 1 : percent;
    m_strBarText = text;
}

void CGGProgressBar::StartMarquee()
{
    // Text mode cannot be on here, because SetStatusText stops the marquee before it sets that
    // mode.
    if (m_bMarquee)
        return;
    m_bTextMode = false;
    m_bMarquee = true;
    m_timer.start();
}

void CGGProgressBar::SetStatusText(const std::u16string& text)
{
    StopMarquee();
    m_bTextMode = true;
    m_strStatusText = text;
    update();
}

void CGGProgressBar::paintEvent(QPaintEvent*)
{
    const QRect r = rect();
    if (m_bTextMode) {
        QPainter painter(this);
        painter.fillRect(r, kTextModeBackground);
        if (!m_strStatusText.empty()) {
            painter.setFont(m_font);
            painter.setPen(kTextModeText);
            painter.drawText(r, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                             QString::fromStdU16String(m_strStatusText));
        }
        return;
    }
    if (!m_bMarquee && m_nPercent == 0)
        return; // never given a percent: nothing at all

    // The picture is made in device pixels, but drawn on in widget coordinates: at a ratio of 2, a
    // 300 x 20 bar gets a 600 x 40 picture.
    QPixmap picture(r.size() * devicePixelRatioF());
    picture.setDevicePixelRatio(devicePixelRatioF());
    // A new pixmap holds undefined pixels, and the columns left and right of the narrowed area are
    // not drawn on later.
    picture.fill(palette().color(backgroundRole()));
    QPainter painter(&picture);
    const QRect narrowed =
        Span(r.left() + 1, r.top(), r.left() + r.width() - 2, r.top() + r.height());
    if (m_bMarquee)
        DrawMarquee(painter, narrowed);
    else
        DrawGradientBar(painter, narrowed);
    // The painter has to let go of the picture before the picture can be drawn on the widget.
    painter.end();
    QPainter(this).drawPixmap(0, 0, picture);
}

void CGGProgressBar::DrawTrough(QPainter& painter, const QRect& n) const
{
    // QRect's right() and bottom() are the last pixels inside, so adding 1 goes back to the
    // exclusive edges that Span takes.
    const int left = n.left(), top = n.top(), right = n.right() + 1, bottom = n.bottom() + 1;
    painter.setPen(kOuterFrame);
    painter.drawLine(left, top, right, top);
    painter.drawLine(left, top, left, bottom);
    painter.drawLine(right, top, right, bottom);
    painter.fillRect(Span(left + 1, top + 1, right, bottom), kTrough);
    painter.setPen(kInnerFrame);
    painter.drawLine(left + 1, top + 1, right - 1, top + 1);
    painter.drawLine(left + 1, top + 1, left + 1, bottom);
    painter.drawLine(right - 1, top + 1, right - 1, bottom);
}

void CGGProgressBar::DrawGradientBar(QPainter& painter, const QRect& n) const
{
    DrawTrough(painter, n);
    const int left = n.left(), top = n.top(), right = n.right() + 1, bottom = n.bottom() + 1;
    // Multiplied before dividing, or every percent below 100 would round to 0. A bar 300 wide has
    // left 1 and right 298, so 50 percent ends at 296 * 50 / 100 + 2 = 150.
    const int fillEnd = (right - (left + 1)) * m_nPercent / 100 + (left + 1);
    FillGradient(painter, Span(left + 1, top + 2, fillEnd, bottom));

    // Both passes draw the same text in the same rectangle and differ only in clip and pen, so a
    // letter that lies across the fill's end is white on its left part and grey on its right.
    const QRect caption = Span(left + 1, top + 2, right - 1 - 6, bottom - 1);
    const QString text = QString::fromStdU16String(m_strBarText);
    const int flags = Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine;
    painter.setFont(m_font);
    painter.save();
    painter.setClipRect(Span(left + 1, top + 2, fillEnd, bottom));
    painter.setPen(kCaptionOverFill);
    painter.drawText(caption, flags, text);
    painter.restore();
    painter.setClipRect(Span(fillEnd + 1, top + 2, right, bottom));
    painter.setPen(kCaptionOverTrough);
    painter.drawText(caption, flags, text);
}

void CGGProgressBar::DrawMarquee(QPainter& painter, const QRect& n) const
{
    DrawTrough(painter, n);
    const int left = n.left(), top = n.top(), bottom = n.bottom() + 1;
    // Each paint takes one frame from the shared phase, whatever caused the paint. At width 457
    // and frame 5 the offset is 19 * 5 = 95.
    const int offset = MarqueeStep(width()) * SharedPhase().NextFrame();
    // Blocks are 20 pixels wide and start 25 apart, which leaves gaps of 5.
    for (const int start : {6, 31, 56})
        FillGradient(painter,
                     Span(left + start + offset, top + 3, left + start + offset + 20, bottom - 1));
}

} // namespace velmo::desktop
