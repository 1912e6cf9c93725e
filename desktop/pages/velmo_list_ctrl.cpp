#include "desktop/pages/velmo_list_ctrl.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QScrollBar>

#include "desktop/shell/dialog_units.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/velmo_sort.h"

namespace velmo::desktop
{

CVELMOListCtrl::CVELMOListCtrl(int sortMode, QWidget* parent)
    : QTreeWidget(parent), m_nSortMode(sortMode), m_header(new CVELMOHeaderCtrl(this))
{
    setHeader(m_header);
    m_header->setSectionsClickable(true);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setSortingEnabled(false); // the header click below decides how and when to sort
    setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(m_header, &QHeaderView::sectionClicked, this, &CVELMOListCtrl::OnHeaderClick);
}

void CVELMOListCtrl::SetColumns(std::initializer_list<std::pair<const UiTextEntry*, int>> columns,
                                std::initializer_list<int> rightColumns)
{
    QStringList captions;
    for (const auto& column : columns)
        captions << UiQText(*column.first);
    setColumnCount(static_cast<int>(captions.size()));
    setHeaderLabels(captions);
    int index = 0;
    for (const auto& column : columns)
        setColumnWidth(index++, column.second);
    for (const int column : rightColumns)
        m_header->AlignColumnRight(column);
}

void CVELMOListCtrl::ShareWidth(int stretchColumn,
                                std::initializer_list<std::pair<int, QString>> widestValues)
{
    const QFontMetrics metrics(font());
    QTreeWidgetItem* captions = headerItem();
    m_sharedColumns.clear();
    for (int c = 0; c < columnCount(); ++c) {
        int least = metrics.horizontalAdvance(captions->text(c)) + kCellMargin;
        for (const auto& [column, widest] : widestValues)
            if (column == c)
                least = std::max(least, metrics.horizontalAdvance(widest) + kCellMargin);
        m_sharedColumns.push_back({std::max(columnWidth(c), least + 8), least});
    }
    m_stretchColumn = stretchColumn;
    FitColumns();
}

void CVELMOListCtrl::FitValue(int column, const QString& value)
{
    if (column < 0 || column >= int(m_sharedColumns.size()))
        return;
    const int least = QFontMetrics(font()).horizontalAdvance(value) + kCellMargin;
    ColumnWidth& shared = m_sharedColumns[size_t(column)];
    if (least <= shared.least)
        return;
    shared.least = least;
    shared.preferred = std::max(shared.preferred, least + 8);
    FitColumns();
}

void CVELMOListCtrl::FitColumns()
{
    const int available = width() - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
    int preferred = 0;
    int spare = 0;
    for (const ColumnWidth& column : m_sharedColumns) {
        preferred += column.preferred;
        spare += column.preferred - column.least;
    }
    const int excess = preferred - available;
    std::vector<int> widths;
    int total = 0;
    for (size_t c = 0; c < m_sharedColumns.size(); ++c) {
        int width = m_sharedColumns[c].preferred;
        if (excess > 0 && spare > 0)
            width -=
                int(int64_t(std::min(excess, spare)) * (width - m_sharedColumns[c].least) / spare);
        else if (excess < 0 && int(c) == m_stretchColumn)
            width -= excess;
        widths.push_back(width);
        total += width;
    }
    // What the shares' rounding, or least widths wider than the list, leave over comes from the
    // stretch column, down to a stub: the list does not scroll sideways while it can give.
    if (total > available && m_stretchColumn >= 0 && m_stretchColumn < int(widths.size())) {
        int& stretch = widths[size_t(m_stretchColumn)];
        stretch = std::max(2 * kCellMargin, stretch - (total - available));
    }
    for (size_t c = 0; c < widths.size(); ++c)
        setColumnWidth(int(c), widths[c]);
}

void CVELMOListCtrl::resizeEvent(QResizeEvent* event)
{
    QTreeWidget::resizeEvent(event);
    FitColumns();
}

int CVELMOListCtrl::SortKind(int sortMode, int column)
{
    struct Kinds {
        int number1, number2, size, date;
    };
    static constexpr Kinds table[] = {
        {-1, -1, -1, -1}, {2, -1, -1, 4}, {2, -1, 3, 1},
        {2, 4, -1, 3},    {3, -1, 4, 2},  {2, -1, -1, 3},
    };
    if (sortMode < 0 || sortMode >= static_cast<int>(std::size(table)))
        return kSortText;
    const Kinds& kinds = table[sortMode];
    if (column == kinds.number1 || column == kinds.number2)
        return kSortNumber;
    if (column == kinds.size)
        return kSortSize;
    if (column == kinds.date)
        return kSortDate;
    return kSortText;
}

void CVELMOListCtrl::SortByColumn(bool ascending, int column)
{
    m_bAscending = ascending;
    m_nSortColumn = column;
    VelmoSortClass sorter(this, column);
    sorter.Sort(ascending, SortKind(m_nSortMode, column));
}

void CVELMOListCtrl::OnHeaderClick(int column)
{
    if (m_nSortMode == kModeRestoreUpper && column == 0)
        return;
    const bool ascending = column != m_nSortColumn || !m_bAscending;
    SortByColumn(ascending, column);
}

void CVELMOListCtrl::SetRowBlocking(bool on)
{
    m_bRowBlocking = on;
    viewport()->setMouseTracking(on || hasMouseTracking());
    if (!on)
        viewport()->unsetCursor();
}

void CVELMOListCtrl::SetRowUsable(QTreeWidgetItem* row, bool usable)
{
    if (row != nullptr)
        row->setData(0, kRowUsableRole, usable);
}

bool CVELMOListCtrl::IsRowUsable(const QTreeWidgetItem* row)
{
    const QVariant flag = row->data(0, kRowUsableRole);
    return !flag.isValid() || flag.toBool();
}

bool CVELMOListCtrl::IsBlockedAt(const QPoint& viewportPoint) const
{
    if (!m_bRowBlocking)
        return false;
    const QTreeWidgetItem* row = itemAt(viewportPoint);
    return row != nullptr && !IsRowUsable(row);
}

bool CVELMOListCtrl::SwallowOnBlockedRow(const QPoint& viewportPoint)
{
    if (!m_bRowBlocking)
        return false;
    const bool blocked = IsBlockedAt(viewportPoint);
    viewport()->setCursor(blocked ? Qt::ForbiddenCursor : Qt::ArrowCursor);
    return blocked;
}

void CVELMOListCtrl::mouseMoveEvent(QMouseEvent* event)
{
    SwallowOnBlockedRow(event->position().toPoint());
    QTreeWidget::mouseMoveEvent(event);
}

void CVELMOListCtrl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeWidget::mousePressEvent(event);
}

void CVELMOListCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeWidget::mouseReleaseEvent(event);
}

void CVELMOListCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeWidget::mouseDoubleClickEvent(event);
}

} // namespace velmo::desktop
