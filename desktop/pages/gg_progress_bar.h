#pragma once

#include <QtCore/QTimer>
#include <QtGui/QFont>
#include <QtWidgets/QWidget>

namespace velmo::desktop
{

// The marquee's position, shared by every bar so two bars sweep together: 21 frames out
// (phase 0 to 20), 18 frames back, then from the left again.
struct MarqueePhase {
    int phase = 0;
    int back = 0;
    // Multiple of the step for this frame's blocks; moves the phase on.
    int NextFrame();
};

// The program's progress bar: a framed trough with a grey gradient fill and a caption that
// turns white over the fill, a marquee of three blocks for work of unknown length, or a status
// sentence. Every paint goes through one off-screen picture, so the 40 ms marquee never flickers.
class CGGProgressBar : public QWidget
{
    Q_OBJECT

  public:
    static constexpr int kMarqueeIntervalMs = 40;

    explicit CGGProgressBar(QWidget* parent = nullptr);

    // Bar mode: stops the marquee; a percent of 0 shows as 1. The caller repaints.
    void SetRangeAndText(const std::u16string& text, int percent);
    // Marquee mode; a call while it runs changes nothing.
    void StartMarquee();
    // Text mode: stops the marquee and shows the sentence at once.
    void SetStatusText(const std::u16string& text);

    int Percent() const { return m_nPercent; }
    bool MarqueeRunning() const { return m_bMarquee; }
    bool MarqueeTimerActive() const { return m_timer.isActive(); }
    bool TextMode() const { return m_bTextMode; }
    const std::u16string& BarText() const { return m_strBarText; }
    const std::u16string& StatusText() const { return m_strStatusText; }

    // Step in pixels between marquee frames for a bar this wide; 0 from 54 to 92 pixels.
    static int MarqueeStep(int width);
    // The shared marquee position (tests reset it).
    static MarqueePhase& SharedPhase();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void DrawTrough(QPainter& painter, const QRect& narrowed) const;
    void DrawGradientBar(QPainter& painter, const QRect& narrowed) const;
    void DrawMarquee(QPainter& painter, const QRect& narrowed) const;
    void StopMarquee();

    std::u16string m_strStatusText;
    std::u16string m_strBarText;
    int m_nPercent = 0;
    bool m_bMarquee = false;
    bool m_bTextMode = false;
    QFont m_font;
    QTimer m_timer;
};

} // namespace velmo::desktop
