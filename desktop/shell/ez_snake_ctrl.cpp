/*
 * Animates a gradient segment that runs back and forth across a bar. Each tick advances SnakeState
 * and requests a repaint; paintEvent then scales head and tail to pixels and fills the bands
 * SnakeBands computes.
 */
#include "desktop/shell/ez_snake_ctrl.h"

#include <algorithm>
#include <cstdlib>

#include <QtGui/QPainter>

namespace velmo::desktop
{

// With the defaults the head moves alone until it reaches 40, when the tail starts. At head 100
// the tail is at 61 and waits one tick, then closes up to 100, after which direction and colours
// flip and the head leaves for 99.
void SnakeState::Step()
{
    if (direction == 1) {
        if (head > 0) {
            head -= step;
            if (head < 1)
                head = 0;
        } else if (pause == 0) {
            pause = 1;
            return;
        } else if (tail < 1) {
            pause = 0;
            tail = 0;
            direction = 0;
            rightColor = colorA;
            leftColor = colorB;
            head = step;
            return;
        }
    } else {
        if (head < range) {
            head += step;
            if (head >= range)
                head = range;
        } else if (pause == 0) {
            pause = 1;
            return;
        } else if (tail >= range) {
            tail = range;
            pause = 0;
            leftColor = colorA;
            rightColor = colorB;
            head = range - step;
            direction = 1;
            return;
        }
    }
    if (pause == 0) {
        if (direction == 0 && head < length)
            return;
        if (direction == 1 && range - head < length)
            return;
    }
    if (direction == 1) {
        tail -= step;
        if (tail < 1)
            tail = 0;
    } else {
        tail += step;
        if (tail >= range)
            tail = range;
    }
}

std::vector<SnakeBand> SnakeBands(int left, int right, const QColor& l, const QColor& r)
{
    std::vector<SnakeBand> bands;
    const int dr = r.red() - l.red();
    const int dg = r.green() - l.green();
    const int db = r.blue() - l.blue();
    // One band per step of the channel that changes most. Equal colours give a count of 0, which
    // must return before the division below.
    const int count = std::max({std::abs(dr), std::abs(dg), std::abs(db)});
    if (count == 0 || right <= left)
        return bands;
    const double width = static_cast<double>(right - left) / count;
    for (int i = 0; i < count; ++i) {
        const int from = left + static_cast<int>(i * width);
        const int to = left + static_cast<int>((i + 1) * width);
        if (to > right)
            break;
        bands.push_back({from, to,
                         QColor(l.red() + i * dr / count, l.green() + i * dg / count,
                                l.blue() + i * db / count)});
    }
    return bands;
}

CEZSnakeCtrl::CEZSnakeCtrl(QWidget* parent) : QWidget(parent) {}

void CEZSnakeCtrl::Step()
{
    // update() only queues a repaint, so the paint already sees the state advanced on the next
    // line.
    update();
    m_state.Step();
}

void CEZSnakeCtrl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), m_background);
    if (m_state.range <= 0)
        return;
    // Position 50 in a range of 100 lands at pixel 150 of a 300-pixel bar.
    const int headX = m_state.head * w / m_state.range;
    const int tailX = m_state.tail * w / m_state.range;
    // The head lies left of the tail when running backward, hence the ordering.
    const int left = std::min(headX, tailX);
    const int right = std::max(headX, tailX);
    for (const SnakeBand& band : SnakeBands(left, right, m_state.leftColor, m_state.rightColor))
        painter.fillRect(QRect(band.from, 0, band.to - band.from, h), band.color);
}

} // namespace velmo::desktop
