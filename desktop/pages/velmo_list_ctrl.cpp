#include "desktop/pages/velmo_list_ctrl.h"

#include <algorithm>
#include <iterator>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QStyle>

#include "desktop/pages/column_share.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/velmo_sort.h"

namespace velmo::desktop
{

CVELMOListCtrl::CVELMOListCtrl(int sortMode, QWidget* parent)
    : QTreeWidget(parent), m_nSortMode(sortMode), m_header(new CVELMOHeaderCtrl(this))
{
    setHeader(m_header);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    // The header click below decides how and when to sort. Turning the view's own sorting off
    // also makes the header unclickable, so the sections are made clickable after it.
    setSortingEnabled(false);
    m_header->setSectionsClickable(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(m_header, &QHeaderView::sectionClicked, this, &CVELMOListCtrl::OnHeaderClick);
    // Emptied, the list has no order to show; its next sort starts ascending.
    connect(model(), &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent) {
        if (!parent.isValid() && topLevelItemCount() == 0)
            ForgetSort();
    });
    connect(model(), &QAbstractItemModel::modelReset, this, [this] { ForgetSort(); });
}

CVELMOListCtrl::~CVELMOListCtrl()
{
    // The base empties the model after this object's members are gone: nothing is measured.
    disconnect(model(), nullptr, this, nullptr);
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

void CVELMOListCtrl::ShareWidth(std::initializer_list<int> longColumns,
                                std::initializer_list<std::pair<int, QString>> widestValues,
                                std::initializer_list<std::pair<int, QStringList>> wholeUpTo)
{
    const QFontMetrics metrics(font());
    // The item's own text margins, as the cells lay their text out.
    const int textMargins =
        2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
    const auto widest = [&](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text) + textMargins);
        return width;
    };
    const bool first = m_sharedColumns.empty();
    m_sharedColumns.clear();
    for (int c = 0; c < columnCount(); ++c) {
        SharedColumn column{columnWidth(c), 0, false, 0};
        for (const auto& [index, text] : widestValues)
            if (index == c)
                column.least = std::max(column.least, widest({text}));
        for (const int index : longColumns)
            column.isLong = column.isLong || index == c;
        for (const auto& [index, texts] : wholeUpTo)
            if (index == c)
                column.wholeUpTo = std::max(column.wholeUpTo, widest(texts));
        m_sharedColumns.push_back(column);
    }
    if (first) {
        connect(model(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (!parent.isValid() && !m_sorting)
                        MeasureRows(from, to, 0, columnCount() - 1);
                });
        connect(model(), &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& from, const QModelIndex& to) {
                    if (!from.parent().isValid())
                        MeasureRows(from.row(), to.row(), from.column(), to.column());
                });
        connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (parent.isValid() || m_sorting)
                        return;
                    bool erased = false;
                    for (int row = from; row <= to; ++row) {
                        const auto measured = m_measured.find(topLevelItem(row));
                        if (measured == m_measured.end())
                            continue;
                        for (size_t c = 0; c < measured->second.size(); ++c)
                            ForgetValue(c, measured->second[c]);
                        m_measured.erase(measured);
                        erased = true;
                    }
                    if (erased)
                        FitColumns();
                });
        connect(model(), &QAbstractItemModel::modelReset, this, [this] {
            ForgetValues();
            FitColumns();
        });
        // The marked caption needs the mark's room.
        connect(m_header, &QHeaderView::sortIndicatorChanged, this, [this] { FitColumns(); });
    }
    ForgetValues();
    MeasureRows(0, topLevelItemCount() - 1, 0, columnCount() - 1);
    FitColumns();
}

void CVELMOListCtrl::ForgetValues()
{
    m_measured.clear();
    m_sortedValues.assign(m_sharedColumns.size(), {});
}

void CVELMOListCtrl::ForgetValue(size_t column, int width)
{
    std::vector<int>& values = m_sortedValues[column];
    const auto found = std::lower_bound(values.begin(), values.end(), width);
    if (found != values.end() && *found == width)
        values.erase(found);
}

void CVELMOListCtrl::MeasureRows(int first, int last, int firstColumn, int lastColumn)
{
    if (m_sharedColumns.empty())
        return;
    const int columns = int(m_sharedColumns.size());
    firstColumn = std::max(firstColumn, 0);
    lastColumn = std::min(lastColumn, columns - 1);
    bool changed = false;
    for (int row = std::max(first, 0); row <= last; ++row) {
        const QTreeWidgetItem* item = topLevelItem(row);
        auto measured = m_measured.find(item);
        int from = firstColumn, to = lastColumn;
        if (measured == m_measured.end()) {
            if (item == nullptr || m_measured.size() >= kMeasuredRows)
                continue;
            measured = m_measured.emplace(item, std::vector<int>(size_t(columns), -1)).first;
            from = 0;
            to = columns - 1;
        }
        for (int c = from; c <= to; ++c) {
            const int width = sizeHintForIndex(model()->index(row, c)).width();
            int& kept = measured->second[size_t(c)];
            if (kept == width)
                continue;
            if (kept >= 0)
                ForgetValue(size_t(c), kept);
            std::vector<int>& values = m_sortedValues[size_t(c)];
            values.insert(std::upper_bound(values.begin(), values.end(), width), width);
            kept = width;
            changed = true;
        }
    }
    if (changed)
        FitColumns();
}

void CVELMOListCtrl::FitColumns()
{
    if (m_sharedColumns.empty())
        return;
    // The viewport's width: a vertical scroll bar that comes or goes resizes it, and the
    // columns follow.
    const int available = viewport()->width();
    m_fittedWidth = available;
    std::vector<ColumnNeed> needs(m_sharedColumns.size());
    for (size_t c = 0; c < needs.size(); ++c) {
        const SharedColumn& column = m_sharedColumns[c];
        ColumnNeed& need = needs[c];
        need.caption = m_header->CaptionWidth(int(c));
        need.least = column.least;
        need.isLong = column.isLong;
        need.wholeUpTo = column.wholeUpTo;
        need.proportion = column.proportion;
        need.values = m_sortedValues[c];
    }
    const std::vector<int> widths = ShareColumnWidths(needs, available);
    for (size_t c = 0; c < widths.size(); ++c)
        setColumnWidth(int(c), widths[c]);
}

void CVELMOListCtrl::resizeEvent(QResizeEvent* event)
{
    QTreeWidget::resizeEvent(event);
    FitColumns();
}

bool CVELMOListCtrl::viewportEvent(QEvent* event)
{
    const bool handled = QTreeWidget::viewportEvent(event);
    if (event->type() == QEvent::Resize && viewport()->width() != m_fittedWidth)
        FitColumns();
    return handled;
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
    {
        m_sorting = true;
        VelmoSortClass sorter(this, column);
        sorter.Sort(ascending, SortKind(m_nSortMode, column));
        m_sorting = false;
    }
    // The list shows the column it is sorted by and the direction.
    m_header->setSortIndicatorShown(true);
    m_header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void CVELMOListCtrl::ForgetSort()
{
    if (m_sorting)
        return;
    m_nSortColumn = -1;
    m_bAscending = true;
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
}

void CVELMOListCtrl::OnHeaderClick(int column)
{
    if (m_nSortMode == kModeRestoreUpper && column == 0) {
        // The header turned its mark at the click: it goes back to the list's sort.
        m_header->setSortIndicator(m_nSortColumn,
                                   m_bAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
        return;
    }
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
