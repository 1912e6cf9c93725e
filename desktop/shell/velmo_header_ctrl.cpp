/*
 * Puts a select-all check box into section 0 of a horizontal header and turns clicks on it into
 * calls on the object that owns the list. A left press goes from mousePressEvent to
 * OnSelectAllClick, which either uses it up or leaves it to QHeaderView. Painting, clicking and
 * CaptionWidth share the mode, so SetCheckBoxMode has to supply a mode and an owner before the box
 * responds. The owner changes the rows; the header keeps just the state it draws.
 */
#include "desktop/shell/velmo_header_ctrl.h"

#include <algorithm>
#include <cstdlib>

#include <QtGui/QIcon>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionHeader>

namespace velmo::desktop
{

namespace
{
constexpr int kBoxLeft = 5;
constexpr int kBoxRight = 17;
constexpr int kBoxHalfHeight = 8;
constexpr int kMinSectionWidth = 18;
constexpr int kBoxSize = 13;
// Images 227 (checked) and 228 (empty), 13 x 13.
QPixmap CheckBoxImage(bool checked)
{
    QPixmap image(kBoxSize, kBoxSize);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QColor(0x1c, 0x51, 0x80));
    // drawRect paints its outline one pixel beyond the given width and height, so 12 x 12 fills
    // the 13 x 13 image to its edge.
    painter.drawRect(0, 0, kBoxSize - 1, kBoxSize - 1);
    if (checked) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(0x21, 0xa1, 0x21), 2));
        painter.drawLine(QPointF(3, 6.5), QPointF(5.5, 9));
        painter.drawLine(QPointF(5.5, 9), QPointF(10, 3.5));
    }
    return image;
}

} // namespace

bool InSelectAllZone(int x, int y, int sectionWidth, int sectionHeight)
{
    // Both x bounds count as hits, which makes the zone 13 pixels wide, like the image. In a
    // header 24 high the middle is 12 and y from 5 to 19 hits. A section narrower than 18 could
    // not hold x = 17, so it takes no clicks.
    return sectionWidth >= kMinSectionWidth && x >= kBoxLeft && x <= kBoxRight &&
           std::abs(y - sectionHeight / 2) < kBoxHalfHeight;
}

CVELMOHeaderCtrl::CVELMOHeaderCtrl(QWidget* parent) : QHeaderView(Qt::Horizontal, parent)
{
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSectionsClickable(true);
}

void CVELMOHeaderCtrl::SetCheckBoxMode(int mode, HeaderCheckOwner* owner)
{
    m_nCheckMode = mode;
    // The pointer is kept and never deleted here, so the owner must stay valid while a mode is on.
    m_owner = owner;
    viewport()->update();
    emit captionRoomChanged();
}

void CVELMOHeaderCtrl::SetCheckState(int state)
{
    m_nCheckState = state;
    viewport()->update();
}

void CVELMOHeaderCtrl::AlignColumnRight(int column)
{
    m_rightColumns.insert(column);
    viewport()->update();
}

void CVELMOHeaderCtrl::SetColumnUnsorted(int column)
{
    // The set matters to CaptionWidth alone; a click on the column still reaches QHeaderView.
    m_unsortedColumns.insert(column);
    emit captionRoomChanged();
}

int CVELMOHeaderCtrl::CaptionWidth(int column) const
{
    // The header gives every section a sort mark's room once marks show; without them, the
    // room the style's mark takes from a caption is added here for every column a click
    // sorts, so no column grows or shrinks as the mark moves between them.
    const QSize size = sectionSizeFromContents(column);
    // The style adds the section's height and one margin for the mark: a 100 x 20 size with a
    // margin of 4 gives a caption of 76.
    const int shown = size.height() + style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    int caption = isSortIndicatorShown() ? size.width() - shown : size.width();
    QStyleOptionHeader option;
    initStyleOption(&option);
    // Just the difference between two label widths is used, so 400 is merely ample room. The size
    // hint stands in while the header has no height yet.
    option.rect = QRect(0, 0, 400, std::max(height(), sizeHint().height()));
    option.sortIndicator = QStyleOptionHeader::None;
    const int plain = style()->subElementRect(QStyle::SE_HeaderLabel, &option, this).width();
    option.sortIndicator = QStyleOptionHeader::SortDown;
    const int mark =
        std::max(0, plain - style()->subElementRect(QStyle::SE_HeaderLabel, &option, this).width());
    // The check box is drawn as the section's icon, which the contents above leave out.
    if (column == 0 && m_nCheckMode != kModeNone)
        caption += style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this) +
                   style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, this);
    const bool sorts = sectionsClickable() && m_unsortedColumns.count(column) == 0;
    return sorts ? caption + mark : caption;
}

bool CVELMOHeaderCtrl::OnSelectAllClick(const QPoint& point)
{
    if (m_nCheckMode == kModeNone || m_owner == nullptr || count() == 0)
        return false;
    if (logicalIndexAt(point) != 0)
        return false;
    // The section's viewport position takes scrolling out: with section 0 at -10, a click at 2 is
    // x = 12 and hits.
    const int x = point.x() - sectionViewportPosition(0);
    if (!InSelectAllZone(x, point.y(), sectionSize(0), height()))
        return false;
    if (m_nCheckMode == kModeFiles) {
        // In this mode the owner's flag decides, not m_nCheckState; an answer other than 1 checks
        // all rows.
        if (m_owner->AllFilesChecked() == 1) {
            m_owner->CheckAllFileRows(false);
            m_owner->UpdateSelectionTexts(0);
            SetCheckState(0);
            m_owner->SetAllFilesChecked(0);
            // Unchecking the files also clears the folder list's box, while checking them leaves
            // it alone.
            CVELMOHeaderCtrl* folders = m_owner->FolderListHeader();
            if (folders != nullptr && folders->CheckState() != 0)
                folders->SetCheckState(0);
        } else {
            m_owner->CheckAllFileRows(true);
            m_owner->UpdateSelectionTexts(1);
            SetCheckState(1);
            m_owner->SetAllFilesChecked(1);
        }
        return true;
    }
    // Answering true uses up the click, so a busy page does not have it handled as a press on the
    // caption.
    if (m_owner->BusyFlag() == 1)
        return true;
    // The state flips first because SelectAll is handed the new value. It starts at 1, so without
    // an earlier SetCheckState the first click unchecks.
    SetCheckState(m_nCheckState != 0 ? 0 : 1);
    m_owner->SelectAll(m_nCheckState);
    return true;
}

void CVELMOHeaderCtrl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && OnSelectAllClick(event->position().toPoint()))
        return;
    QHeaderView::mousePressEvent(event);
}

void CVELMOHeaderCtrl::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const
{
    // The base call fills the option in, so the changes below must follow it or they would be
    // overwritten.
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    if (m_rightColumns.count(logicalIndex) != 0)
        option->textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    if (logicalIndex != 0 || m_nCheckMode == kModeNone)
        return;
    option->icon = QIcon(CheckBoxImage(m_nCheckState != 0));
    option->iconAlignment = Qt::AlignLeft | Qt::AlignVCenter;
}

} // namespace velmo::desktop
