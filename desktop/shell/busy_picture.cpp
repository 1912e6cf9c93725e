/*
 * Plays a horizontal strip of square frames, cutting out one per timer tick and wrapping round at
 * the end.
 */
#include "desktop/shell/busy_picture.h"

#include <algorithm>

#include <QtCore/QTimer>

namespace velmo::desktop
{

CBusyPicture::CBusyPicture(QWidget* parent)
    : QLabel(parent), m_strip(QStringLiteral(":/velmo/busy_strip.png")), m_timer(new QTimer(this))
{
    setAlignment(Qt::AlignCenter);
    m_timer->setInterval(kFrameMs);
    connect(m_timer, &QTimer::timeout, this, [this] { ShowFrame(m_frame + 1); });
    ShowFrame(0);
}

void CBusyPicture::ShowFrame(int frame)
{
    if (m_strip.isNull() || m_strip.height() == 0)
        return;
    const int side = m_strip.height();
    // The height gives the frame's side, so a strip of 384 by 32 holds 12 frames. The minimum of 1
    // prevents a modulo by zero when the strip is narrower than it is high.
    const int frames = std::max(1, m_strip.width() / side);
    m_frame = frame % frames;
    QPixmap picture = m_strip.copy(m_frame * side, 0, side, side);
    // A picture smaller than the strip's frames shrinks them to fit.
    const int room = std::min(width(), height());
    if (room > 0 && room < side)
        picture = picture.scaled(room, room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    setPixmap(picture);
}

void CBusyPicture::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    // Redrawn at the current size, since the constructor's frame was cut before any layout.
    ShowFrame(m_frame);
    m_timer->start();
}

void CBusyPicture::hideEvent(QHideEvent* event)
{
    QLabel::hideEvent(event);
    m_timer->stop();
}

} // namespace velmo::desktop
