/*
 * Draws a fixed-size bar of three rich-text labels and turns mouse positions over it into hover
 * colours and click signals. The schedule and account calls store their text and pass it with a
 * ValueRun through SetPane, which has PaneMarkup build the HTML. Mouse moves rebuild those two
 * panes from the stored texts, so hovering needs no new data. The mouse zones come from the bar's
 * width, not from the labels' geometry.
 */
#include "desktop/shell/status_bar.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>

#include "desktop/shell/look.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

namespace
{

constexpr int kBarHeight = 18;
const QColor kPaneBackground(0xDF, 0xDF, 0xDF);

QString RunStyle(ValueRun run)
{
    switch (run) {
    case ValueRun::Normal:
        return QStringLiteral("color:#365f91");
    case ValueRun::StorageWarning:
        return QStringLiteral("color:#FA833A");
    case ValueRun::StorageCritical:
        return QStringLiteral("color:#FF0032");
    case ValueRun::NoSchedule:
        return QStringLiteral("color:#365f91; text-decoration:underline");
    case ValueRun::Hover:
        return QStringLiteral("color:#FF4D00");
    case ValueRun::HoverNoSchedule:
        return QStringLiteral("color:#FF4D00; text-decoration:underline");
    }
    return {};
}

// Scales a position measured on a bar 795 wide to this width. Multiplying first matters: part /
// 795 alone would be 0 for the parts used here. For width 800, part 352 gives 281600 / 795 = 354.
int Bound(int width, int part)
{
    return width * part / 795;
}

} // namespace

ValueRun StorageRun(uint64_t used, uint64_t total)
{
    // With a total of 0, used >= 0.9 * 0 would hold and show StorageCritical.
    if (total == 0)
        return ValueRun::Normal;
    const double u = static_cast<double>(used), t = static_cast<double>(total);
    // The higher limit comes first, since space past 90 % also passes 80 %. With 85 of 100, 85 >=
    // 90 fails and 85 >= 80 holds: StorageWarning.
    if (u >= 0.9 * t)
        return ValueRun::StorageCritical;
    if (u >= 0.8 * t)
        return ValueRun::StorageWarning;
    return ValueRun::Normal;
}

QString PaneMarkup(const std::u16string& label, ValueRun run, const std::u16string& value)
{
    // The three-argument arg() fills the places in one pass, so a %2 inside a label stays text.
    // Escaping keeps angle brackets and ampersands from being read as markup.
    return QStringLiteral("<span style=\"color:#292929\">%1</span> <span style=\"%2\">%3</span>")
        .arg(QString::fromStdU16String(label).toHtmlEscaped(), RunStyle(run),
             QString::fromStdU16String(value).toHtmlEscaped());
}

std::u16string ScheduleText(int64_t serviceTime)
{
    return Util_FormatServiceTime(serviceTime, "%Y-%m-%d %H:%M");
}

bool InScheduleHoverZone(int x, int width)
{
    return Bound(width, 352) < x && x < Bound(width, 451);
}

// Reaches further right than the hover zone: at width 795, x = 460 clicks without the hover
// colour.
bool InScheduleClickZone(int x, int width)
{
    return Bound(width, 352) < x && x < Bound(width, 477);
}

bool InAccountHoverZone(int x, int width)
{
    return Bound(width, 648) < x && x < Bound(width, 770);
}

bool InAccountClickZone(int x, int width)
{
    return Bound(width, 648) < x && x < Bound(width, 755);
}

CVelmoStatusBar::CVelmoStatusBar(int width, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("59393"));
    setFixedSize(width, kBarHeight);
    setMouseTracking(true);
    const int widths[3] = {width * 8 / 30, width * 13 / 30 + 7, 0};
    // 10 covers the two gaps of 3 and a margin of 4 at the right. For width 795 the panes are 212,
    // 351 and 222 wide, starting at 0, 215 and 569.
    const int third = width - widths[0] - widths[1] - 10;
    int x = 0;
    for (int i = 0; i < 3; ++i) {
        auto* pane = new QLabel(this);
        pane->setTextFormat(Qt::RichText);
        pane->setFont(ProgramFont(12));
        // Lets mouse events reach the bar, whose handlers measure x from its own left edge.
        pane->setAttribute(Qt::WA_TransparentForMouseEvents);
        pane->setContentsMargins(4, 0, 2, 0);
        const int w = i < 2 ? widths[i] : third;
        pane->setGeometry(x, 1, w, kBarHeight - 1);
        x += w + 3;
        m_panes[i] = pane;
    }
    // A mouse move may come before the first UpdateNextScheduleText; this text makes the hover
    // code treat the schedule as off.
    m_strSchedule = UiText(wintext::IDS_NO_SCHEDULE);
}

void CVelmoStatusBar::SetPane(int index, const std::u16string& label, ValueRun run,
                              const std::u16string& value)
{
    m_panes[index]->setText(PaneMarkup(label, run, value));
}

void CVelmoStatusBar::UpdateStorageSpaceText(uint64_t used, uint64_t total)
{
    SetPane(0, UiText(wintext::IDS_USED_SPACE), StorageRun(used, total),
            Util_FormatSizeTextTwoDecimals(used));
}

void CVelmoStatusBar::UpdateNextScheduleText(int64_t time, bool enabled)
{
    if (enabled) {
        m_llNextSchedule = time;
        m_strSchedule = ScheduleText(time);
        SetPane(1, UiText(wintext::IDS_SCHEDULE), ValueRun::Normal, m_strSchedule);
    } else {
        m_strSchedule = UiText(wintext::IDS_NO_SCHEDULE);
        SetPane(1, UiText(wintext::IDS_SCHEDULE), ValueRun::NoSchedule, m_strSchedule);
    }
}

void CVelmoStatusBar::UpdateNextSchedulePane(bool hover)
{
    // The hover code knows that no schedule is on only by this text, so whoever stores it must use
    // the same string.
    const bool none = m_strSchedule == UiText(wintext::IDS_NO_SCHEDULE);
    const ValueRun run = hover ? (none ? ValueRun::HoverNoSchedule : ValueRun::Hover)
                               : (none ? ValueRun::NoSchedule : ValueRun::Normal);
    SetPane(1, UiText(wintext::IDS_SCHEDULE), run, m_strSchedule);
}

void CVelmoStatusBar::SetAccountType(const std::u16string& text)
{
    m_strAccountType = text;
    UpdateAccountTypePane(false);
}

void CVelmoStatusBar::UpdateAccountTypePane(bool hover)
{
    SetPane(2, UiText(wintext::IDS_ACCOUNT_TYPE), hover ? ValueRun::Hover : ValueRun::Normal,
            m_strAccountType);
}

void CVelmoStatusBar::mouseMoveEvent(QMouseEvent* event)
{
    const int x = event->position().toPoint().x();
    UpdateNextSchedulePane(InScheduleHoverZone(x, width()));
    UpdateAccountTypePane(InAccountHoverZone(x, width()));
    QWidget::mouseMoveEvent(event);
}

void CVelmoStatusBar::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const int x = event->position().toPoint().x();
    if (InScheduleClickZone(x, width()))
        emit scheduleClicked();
    else if (InAccountClickZone(x, width()))
        emit accountClicked();
}

void CVelmoStatusBar::leaveEvent(QEvent* event)
{
    UpdateNextSchedulePane(false);
    UpdateAccountTypePane(false);
    QWidget::leaveEvent(event);
}

void CVelmoStatusBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0xF0, 0xF0, 0xF0));
    painter.setPen(QColor(0xA7, 0xA7, 0xA7));
    painter.drawLine(0, 0, width(), 0);
    // The child labels are drawn after this, so their text lands on these fills.
    for (QLabel* pane : m_panes)
        painter.fillRect(pane->geometry(), kPaneBackground);
}

} // namespace velmo::desktop
