#include "desktop/pages/velmo_list_ctrl.h"

#include <algorithm>
#include <cmath>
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
    // No column is marked before the first sort.
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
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
    m_advances.assign(0x10000, kUnknownAdvance);
    // The item's own text margins, as the cells lay their text out.
    m_textMargins = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
    m_readableText =
        kReadableCharacters * metrics.averageCharWidth() + metrics.horizontalAdvance(QChar(0x2026));
    const auto widest = [&](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text) + m_textMargins);
        return width;
    };
    const bool first = m_sharedColumns.empty();
    m_sharedColumns.clear();
    for (int c = 0; c < columnCount(); ++c) {
        SharedColumn column{columnWidth(c), 0, false, 0, -1};
        for (const auto& [index, text] : widestValues)
            if (index == c)
                column.least = std::max(column.least, widest({text}));
        for (const int index : longColumns)
            column.isLong = column.isLong || index == c;
        for (const auto& [index, texts] : wholeUpTo)
            if (index == c) {
                column.wholeUpTo = std::max(column.wholeUpTo, widest(texts));
                for (const QString& text : texts)
                    column.wholeUpToEstimate = std::max(column.wholeUpToEstimate, Estimate(text));
            }
        m_sharedColumns.push_back(column);
    }
    m_userWidths.assign(m_sharedColumns.size(), -1);
    if (first) {
        connect(model(), &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (!parent.isValid() && !m_sorting &&
                        MeasureRows(from, to, 0, columnCount() - 1))
                        FitColumns();
                });
        connect(model(), &QAbstractItemModel::dataChanged, this, &CVELMOListCtrl::OnCellsChanged);
        connect(model(), &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (parent.isValid() || m_sorting)
                        return;
                    for (int row = from; row <= to; ++row)
                        m_dropped = Drop(topLevelItem(row), 0, columnCount() - 1) || m_dropped;
                });
        connect(model(), &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent) {
            if (parent.isValid() || m_sorting || !m_dropped)
                return;
            m_dropped = false;
            if (m_lookAgain)
                LookThroughRows();
            FitColumns();
        });
        connect(model(), &QAbstractItemModel::modelReset, this, [this] {
            ForgetValues();
            FitColumns();
        });
        // The marked caption needs the mark's room, the first one the check box's.
        connect(m_header, &QHeaderView::sortIndicatorChanged, this, [this] { FitColumns(); });
        connect(m_header, &CVELMOHeaderCtrl::captionRoomChanged, this, [this] { FitColumns(); });
        // The user's drag of a divider: the column keeps that width.
        connect(m_header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
            if (!m_fitting && column >= 0 && size_t(column) < m_userWidths.size())
                m_userWidths[size_t(column)] = size;
        });
        QObject::disconnect(m_header, SIGNAL(sectionHandleDoubleClicked(int)), this,
                            SLOT(resizeColumnToContents(int)));
        connect(m_header, &QHeaderView::sectionHandleDoubleClicked, this,
                &CVELMOListCtrl::FitToTexts);
    }
    LookThroughRows();
    FitColumns();
}

void CVELMOListCtrl::OnCellsChanged(const QModelIndex& from, const QModelIndex& to,
                                    const QList<int>& roles)
{
    // Only what a cell's width depends on.
    static constexpr int kShown[] = {Qt::DisplayRole, Qt::DecorationRole, Qt::CheckStateRole,
                                     Qt::FontRole, Qt::SizeHintRole};
    const auto shown = [&](int role) { return roles.contains(role); };
    if (from.parent().isValid() || m_sharedColumns.empty() ||
        !(roles.isEmpty() || std::any_of(std::begin(kShown), std::end(kShown), shown)))
        return;
    // The changed cells leave the widest kept and come again as they are now.
    bool changed = false;
    for (int row = from.row(); row <= to.row(); ++row)
        changed = Drop(topLevelItem(row), from.column(), to.column()) || changed;
    if (m_lookAgain)
        LookThroughRows();
    else
        changed = MeasureRows(from.row(), to.row(), from.column(), to.column()) || changed;
    if (changed)
        FitColumns();
}

int CVELMOListCtrl::Estimate(const QString& text)
{
    // In sixteenths of a pixel: rounding each character's advance would stray by tens of
    // pixels over a long path.
    int width = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size()) {
            // Outside the first plane: measured as it stands, rare enough.
            width += int(QFontMetricsF(font()).horizontalAdvance(text.mid(i, 2)) * 16);
            ++i;
            continue;
        }
        uint16_t& advance = m_advances[unit];
        if (advance == kUnknownAdvance)
            advance = uint16_t(std::clamp(
                int(std::lround(QFontMetricsF(font()).horizontalAdvance(QChar(unit)) * 16)), 0,
                kUnknownAdvance - 1));
        width += advance;
    }
    return (width + 8) / 16;
}

void CVELMOListCtrl::ForgetValues()
{
    m_widest.assign(m_sharedColumns.size(), WidestRows{{}, INT32_MAX, true});
    m_widestUsual.assign(m_sharedColumns.size(), WidestRows{});
    for (size_t c = 0; c < m_sharedColumns.size(); ++c)
        m_widestUsual[c].cap = m_sharedColumns[c].wholeUpToEstimate;
    m_lookAgain = false;
}

bool CVELMOListCtrl::Offer(WidestRows& widest, const QTreeWidgetItem* row, int index, int column,
                           int estimate)
{
    if (estimate > widest.cap)
        return false;
    std::vector<Kept>& kept = widest.kept;
    size_t narrowest = kept.size();
    if (kept.size() >= kWidestKept) {
        narrowest = size_t(
            std::min_element(kept.begin(), kept.end(),
                             [](const Kept& a, const Kept& b) { return a.estimate < b.estimate; }) -
            kept.begin());
        // Alike texts (one folder, the same result) keep the rows that came first.
        widest.complete = false;
        if (estimate <= kept[narrowest].estimate)
            return false;
    }
    const Kept measured{row, estimate, sizeHintForIndex(model()->index(index, column)).width()};
    if (narrowest == kept.size())
        kept.push_back(measured);
    else
        kept[narrowest] = measured;
    return true;
}

bool CVELMOListCtrl::Drop(const QTreeWidgetItem* row, int firstColumn, int lastColumn)
{
    if (row == nullptr || m_sharedColumns.empty())
        return false;
    bool dropped = false;
    firstColumn = std::max(firstColumn, 0);
    lastColumn = std::min(lastColumn, int(m_sharedColumns.size()) - 1);
    for (int c = firstColumn; c <= lastColumn; ++c)
        for (WidestRows* widest : {&m_widest[size_t(c)], &m_widestUsual[size_t(c)]}) {
            std::vector<Kept>& kept = widest->kept;
            const auto found = std::find_if(kept.begin(), kept.end(),
                                            [row](const Kept& k) { return k.row == row; });
            if (found == kept.end())
                continue;
            kept.erase(found);
            dropped = true;
            // Rows left out could now be among the widest: once half are gone, the rows are
            // looked through again.
            if (!widest->complete && kept.size() < kWidestKept / 2)
                m_lookAgain = true;
        }
    return dropped;
}

void CVELMOListCtrl::LookThroughRows()
{
    ForgetValues();
    MeasureRows(0, topLevelItemCount() - 1, 0, columnCount() - 1);
}

bool CVELMOListCtrl::MeasureRows(int first, int last, int firstColumn, int lastColumn)
{
    if (m_sharedColumns.empty())
        return false;
    const int columns = int(m_sharedColumns.size());
    firstColumn = std::max(firstColumn, 0);
    lastColumn = std::min(lastColumn, columns - 1);
    bool changed = false;
    for (int index = std::max(first, 0); index <= last; ++index) {
        const QTreeWidgetItem* row = topLevelItem(index);
        if (row == nullptr)
            continue;
        for (int c = firstColumn; c <= lastColumn; ++c) {
            const int estimate = Estimate(row->text(c));
            changed = Offer(m_widest[size_t(c)], row, index, c, estimate) || changed;
            changed = Offer(m_widestUsual[size_t(c)], row, index, c, estimate) || changed;
        }
    }
    return changed;
}

void CVELMOListCtrl::FitColumns()
{
    if (m_sharedColumns.empty() || m_fitting)
        return;
    m_fitting = true;
    // The viewport's width: a vertical scroll bar that comes or goes resizes it, and the
    // columns follow. The columns the user sized keep their widths; the others share the rest.
    int available = viewport()->width();
    m_fittedWidth = available;
    std::vector<ColumnNeed> needs;
    std::vector<int> shared;
    bool userSized = false;
    for (size_t c = 0; c < m_sharedColumns.size(); ++c) {
        if (m_userWidths[c] >= 0) {
            available -= m_userWidths[c];
            userSized = true;
            continue;
        }
        const SharedColumn& column = m_sharedColumns[c];
        ColumnNeed need;
        need.caption = m_header->CaptionWidth(int(c));
        need.least = column.least;
        need.isLong = column.isLong;
        need.wholeUpTo = column.wholeUpTo;
        need.proportion = column.proportion;
        // About kReadableCharacters of a value, and what its cells show beside their text
        // (margins, check box, icon) as the shortest kept shows it.
        int besideText = m_textMargins;
        int shortest = INT32_MAX;
        for (const WidestRows* widest : {&m_widest[c], &m_widestUsual[c]})
            for (const Kept& kept : widest->kept) {
                need.values.push_back(kept.width);
                if (kept.estimate < shortest) {
                    shortest = kept.estimate;
                    besideText = std::max(m_textMargins, kept.width - kept.estimate);
                }
            }
        need.readable = m_readableText + besideText;
        need.besideText = besideText;
        std::sort(need.values.begin(), need.values.end());
        needs.push_back(std::move(need));
        shared.push_back(int(c));
    }
    // A column the user widened takes its room by letting the list scroll sideways: the
    // others keep what they read in.
    const int room = userSized ? std::max(available, ReadableWidth(needs)) : std::max(available, 0);
    const std::vector<int> widths = ShareColumnWidths(needs, room);
    for (size_t i = 0; i < widths.size(); ++i)
        setColumnWidth(shared[i], widths[i]);
    m_fitting = false;
}

void CVELMOListCtrl::FitToTexts(int column)
{
    if (column < 0 || size_t(column) >= m_sharedColumns.size())
        return;
    int width = std::max(m_header->CaptionWidth(column), m_sharedColumns[size_t(column)].least);
    for (const WidestRows* widest : {&m_widest[size_t(column)], &m_widestUsual[size_t(column)]})
        for (const Kept& kept : widest->kept)
            width = std::max(width, kept.width);
    setColumnWidth(column, width);
    m_userWidths[size_t(column)] = width;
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
        VelmoSortClass sorter(this, column, kSortKeyRole);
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
    // Filled anew, the columns share the width again.
    std::fill(m_userWidths.begin(), m_userWidths.end(), -1);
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
