#pragma once

#include <QtGui/QColor>
#include <QtWidgets/QWidget>

namespace velmo::desktop
{

// The busy bar's state: a segment whose head runs to one end, waits a tick, lets the tail
// catch up, and runs back. No widget needed, so the motion can be checked by itself.
struct SnakeState {
    int pause = 0;
    int direction = 0; // 0 forward (head moving right), 1 backward
    int step = 1;
    int head = 0;
    int tail = 0;
    int length = 40;
    int range = 100;
    QColor colorA{0, 255, 255};
    QColor colorB{255, 0, 0};
    QColor leftColor{255, 0, 0};
    QColor rightColor{0, 255, 255};

    // One tick.
    void Step();
};

// The gradient bands of a segment from left to right colour: {x from, x to, colour}.
struct SnakeBand {
    int from;
    int to;
    QColor color;
};
std::vector<SnakeBand> SnakeBands(int left, int right, const QColor& leftColor,
                                  const QColor& rightColor);

class CEZSnakeCtrl : public QWidget
{
    Q_OBJECT

  public:
    explicit CEZSnakeCtrl(QWidget* parent = nullptr);

    void Step();
    SnakeState& State() { return m_state; }
    void SetBackgroundColor(const QColor& color) { m_background = color; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    SnakeState m_state;
    QColor m_background{255, 255, 255};
};

} // namespace velmo::desktop
