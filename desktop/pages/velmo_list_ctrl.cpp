#include "desktop/pages/velmo_list_ctrl.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QStyle>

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

namespace
{

// Gives each column up to what it asks for, out of |room| in all, in the proportions of its
// weight: the smaller asks whole, the larger ones cut alike. Answers the room left over.
int ShareFairly(std::vector<int>& widths, const std::vector<int>& asks,
                const std::vector<int>& weights, int room)
{
    std::vector<size_t> order;
    int64_t weightLeft = 0;
    for (size_t c = 0; c < asks.size(); ++c)
        if (asks[c] > 0) {
            order.push_back(c);
            weightLeft += weights[c];
        }
    // Served in the order of what each asks per part of its weight.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return int64_t(asks[a]) * weights[b] < int64_t(asks[b]) * weights[a];
    });
    for (size_t i = 0; i < order.size() && room > 0 && weightLeft > 0; ++i) {
        const size_t c = order[i];
        // The last of the cut ones takes the rounding's few pixels.
        const int share =
            i + 1 == order.size() ? room : int(int64_t(room) * weights[c] / weightLeft);
        const int given = std::min(asks[c], share);
        widths[c] += given;
        room -= given;
        weightLeft -= weights[c];
    }
    return room;
}

// Widens the columns to |total| in all, in the proportions given, keeping each at least at its
// width: a column that needs more than its share keeps its width, the others share the rest.
void FillInProportion(std::vector<int>& widths, const std::vector<int>& proportions, int total)
{
    std::vector<bool> fixed(widths.size(), false);
    for (bool changed = true; changed;) {
        changed = false;
        int64_t left = total, parts = 0;
        for (size_t c = 0; c < widths.size(); ++c) {
            if (fixed[c])
                left -= widths[c];
            else
                parts += proportions[c];
        }
        if (parts <= 0)
            return;
        for (size_t c = 0; c < widths.size(); ++c)
            if (!fixed[c] && left * proportions[c] / parts < widths[c]) {
                fixed[c] = true;
                changed = true;
            }
    }
    int64_t left = total, parts = 0;
    size_t last = widths.size();
    for (size_t c = 0; c < widths.size(); ++c) {
        if (fixed[c]) {
            left -= widths[c];
        } else {
            parts += proportions[c];
            last = c;
        }
    }
    if (last == widths.size())
        return;
    int64_t given = 0;
    for (size_t c = 0; c < widths.size(); ++c)
        if (!fixed[c]) {
            widths[c] = int(left * proportions[c] / parts);
            given += widths[c];
        }
    widths[last] += int(left - given);
}

} // namespace

void CVELMOListCtrl::ShareWidth(std::initializer_list<int> flexibleColumns,
                                std::initializer_list<std::pair<int, QString>> widestValues,
                                std::initializer_list<int> servedLast)
{
    const QFontMetrics metrics(font());
    // The item's own text margins, as the cells lay their text out.
    const int textMargins =
        2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
    const bool first = m_sharedColumns.empty();
    m_sharedColumns.clear();
    for (int c = 0; c < columnCount(); ++c) {
        SharedColumn column{columnWidth(c), 0, 0, false, 1};
        for (const auto& [index, widest] : widestValues)
            if (index == c)
                column.givenWidest =
                    std::max(column.givenWidest, metrics.horizontalAdvance(widest) + textMargins);
        for (const int index : flexibleColumns)
            column.flexible = column.flexible || index == c;
        if (flexibleColumns.size() != 0 && *flexibleColumns.begin() == c)
            column.turn = 0;
        for (const int index : servedLast)
            if (index == c)
                column.turn = 2;
        m_sharedColumns.push_back(column);
    }
    if (first) {
        connect(model(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (!parent.isValid())
                        MeasureRows(from, to);
                });
        connect(model(), &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& from, const QModelIndex& to) {
                    if (!from.parent().isValid())
                        MeasureRows(from.row(), to.row());
                });
        connect(model(), &QAbstractItemModel::rowsRemoved, this, [this] {
            if (topLevelItemCount() == 0)
                ForgetValues();
        });
        connect(model(), &QAbstractItemModel::modelReset, this, [this] { ForgetValues(); });
        // The marked caption needs the mark's room.
        connect(m_header, &QHeaderView::sortIndicatorChanged, this, [this] { FitColumns(); });
    }
    ForgetValues();
    MeasureRows(0, topLevelItemCount() - 1);
}

void CVELMOListCtrl::MeasureRows(int first, int last)
{
    if (m_sharedColumns.empty())
        return;
    last = std::min(last, kMeasuredRows - 1);
    bool grew = false;
    for (int row = std::max(first, 0); row <= last; ++row)
        for (size_t c = 0; c < m_sharedColumns.size(); ++c) {
            const int width = sizeHintForIndex(model()->index(row, int(c))).width();
            if (width > m_sharedColumns[c].valuesWidest) {
                m_sharedColumns[c].valuesWidest = width;
                grew = true;
            }
        }
    if (grew)
        FitColumns();
}

void CVELMOListCtrl::ForgetValues()
{
    for (SharedColumn& column : m_sharedColumns)
        column.valuesWidest = 0;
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
    const size_t count = m_sharedColumns.size();
    std::vector<int> widths(count), captions(count), proportions(count);
    std::vector<std::vector<int>> asks(3, std::vector<int>(count, 0)); // by turn
    int room = available;
    for (size_t c = 0; c < count; ++c) {
        const SharedColumn& column = m_sharedColumns[c];
        captions[c] = m_header->CaptionWidth(int(c));
        widths[c] = std::max(captions[c], column.givenWidest);
        if (column.flexible)
            asks[size_t(column.turn)][c] = std::max(0, column.valuesWidest - widths[c]);
        else
            widths[c] = std::max(widths[c], column.valuesWidest);
        proportions[c] = std::max(1, column.proportion);
        room -= widths[c];
    }
    for (const std::vector<int>& turn : asks)
        if (room > 0)
            room = ShareFairly(widths, turn, proportions, room);
    if (room > 0) {
        FillInProportion(widths, proportions, available);
    } else if (room < 0) {
        // Too narrow for the captions and short values: the flexible columns give up to their
        // captions, in proportion to what they have above them; the rest scrolls sideways.
        int spare = 0;
        for (size_t c = 0; c < count; ++c)
            if (m_sharedColumns[c].flexible)
                spare += widths[c] - captions[c];
        const int cut = std::min(-room, spare);
        for (size_t c = 0; c < count && spare > 0; ++c)
            if (m_sharedColumns[c].flexible)
                widths[c] -= int(int64_t(cut) * (widths[c] - captions[c]) / spare);
    }
    for (size_t c = 0; c < count; ++c)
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
    VelmoSortClass sorter(this, column);
    sorter.Sort(ascending, SortKind(m_nSortMode, column));
    // A list that shows a sort mark shows it on the column it is sorted by.
    if (m_header->isSortIndicatorShown())
        m_header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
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
