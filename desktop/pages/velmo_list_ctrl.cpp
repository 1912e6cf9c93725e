/*
 * Shows the rows of a model as a flat, sortable table whose columns share the viewport's width by
 * what their texts need. Model signals drive the widths: new and changed cells get a cheap
 * estimate, the widest few of each column are kept with their real width, and FitColumns turns
 * those into column widths. Removed rows leave the kept lists, which are rebuilt from the whole
 * model when they run low. The sharing starts with ShareWidth, which must follow SetColumns
 * because it reads the columns and their widths. Header clicks sort, and rows marked unusable can
 * swallow left clicks.
 */
#include "desktop/pages/velmo_list_ctrl.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QtGui/QMouseEvent>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>

#include "desktop/pages/column_share.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/velmo_header_ctrl.h"
#include "desktop/shell/velmo_sort.h"

namespace velmo::desktop
{

CVELMOListCtrl::CVELMOListCtrl(int sortMode, QWidget* parent)
    : QTreeView(parent), m_rows(new ReportRows(this)), m_nSortMode(sortMode),
      m_header(new CVELMOHeaderCtrl(this))
{
    setHeader(m_header);
    setModel(m_rows);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // The view takes one row's height for all of them instead of asking each, which keeps long
    // lists quick. Rows of different heights would be drawn wrongly.
    setUniformRowHeights(true);
    // The header click below decides how and when to sort. Turning the view's own sorting off
    // also makes the header unclickable, so the sections are made clickable after it.
    setSortingEnabled(false);
    m_header->setSectionsClickable(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(m_header, &QHeaderView::sectionClicked, this, &CVELMOListCtrl::OnHeaderClick);
    // No column is marked before the first sort.
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
    connect(this, &QAbstractItemView::clicked, this,
            [this](const QModelIndex& index) { emit rowClicked(index.row()); });
    connect(m_rows, &ReportRows::checkToggled, this, &CVELMOListCtrl::rowCheckToggled);
    // Emptied, the list has no order to show; its next sort starts ascending.
    connect(m_rows, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent) {
        if (!parent.isValid() && RowCount() == 0)
            ForgetSort();
    });
    // Made before ShareWidth connects to the same signal, and Qt calls slots in the order of
    // connection: the user's widths are forgotten first, and the fit that follows shares the width
    // without them.
    connect(m_rows, &QAbstractItemModel::modelReset, this, [this] { ForgetSort(); });
}

CVELMOListCtrl::~CVELMOListCtrl()
{
    // The rows go after this object's members: nothing is measured.
    disconnect(m_rows, nullptr, this, nullptr);
}

void CVELMOListCtrl::SetColumns(std::initializer_list<std::pair<const UiTextEntry*, int>> columns,
                                std::initializer_list<int> rightColumns)
{
    QStringList captions;
    for (const auto& column : columns)
        captions << UiQText(*column.first);
    // The captions go in first, since a width can only be set on a column the header already has.
    SetCaptions(captions);
    int index = 0;
    for (const auto& column : columns)
        setColumnWidth(index++, column.second);
    // Alignment is set in two places: the model's for the cells, the header's for the caption.
    for (const int column : rightColumns) {
        m_rows->SetAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
        m_header->AlignColumnRight(column);
    }
}

void CVELMOListCtrl::SetCaptions(const QStringList& captions)
{
    m_rows->SetColumns(captions);
}

void CVELMOListCtrl::Clear()
{
    m_rows->Clear();
}

// Takes viewport coordinates, which do not include the header. Answers -1 below the last row.
int CVELMOListCtrl::RowAt(const QPoint& viewportPoint) const
{
    const QModelIndex index = indexAt(viewportPoint);
    return index.isValid() ? index.row() : -1;
}

int CVELMOListCtrl::CurrentRow() const
{
    const QModelIndex index = currentIndex();
    return index.isValid() ? index.row() : -1;
}

void CVELMOListCtrl::SetCurrentRow(int row)
{
    setCurrentIndex(Cell(row));
}

// The selection model gives rows in the order of its selection ranges, so they are sorted to come
// out from top to bottom.
std::vector<int> CVELMOListCtrl::SelectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

bool CVELMOListCtrl::IsRowSelected(int row) const
{
    return row >= 0 && row < RowCount() && selectionModel()->isRowSelected(row, {});
}

// Adds the row to the selection: rows already selected stay so, and the current row does not move.
// A row outside the list is ignored.
void CVELMOListCtrl::SelectRow(int row)
{
    if (row >= 0 && row < RowCount())
        selectionModel()->select(Cell(row),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

QModelIndex CVELMOListCtrl::Cell(int row, int column) const
{
    return m_rows->index(row, column);
}

// Describes the first cell to the style as it would be drawn and asks where the check box goes.
// The features have to match what the cell really shows, because the style places check box, icon
// and text in relation to each other.
QRect CVELMOListCtrl::CheckBoxRect(int row) const
{
    const QModelIndex index = Cell(row, 0);
    QStyleOptionViewItem option;
    option.initFrom(viewport());
    option.rect = visualRect(index);
    option.font = font();
    option.text = index.data().toString();
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    if (!index.data(Qt::DecorationRole).isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        const int icon = style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, this);
        option.decorationSize = iconSize().isValid() ? iconSize() : QSize(icon, icon);
    }
    return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
}

// Sets the rules for sharing the width: longColumns may be cut, widestValues give a column's least
// width, and wholeUpTo gives texts up to whose width it should be shown whole. A further call
// replaces the rules, measures again and drops the user's widths. Call it again after a font
// change, since the cached character widths belong to the font of this call.
void CVELMOListCtrl::ShareWidth(std::initializer_list<int> longColumns,
                                std::initializer_list<std::pair<int, QString>> widestValues,
                                std::initializer_list<std::pair<int, QStringList>> wholeUpTo)
{
    const QFontMetrics metrics(font());
    // One entry for each UTF-16 unit, filled by Estimate when the unit first turns up.
    m_advances.assign(0x10000, kUnknownAdvance);
    // The item's own text margins, as the cells lay their text out.
    m_textMargins = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 2;
    m_ellipsis = metrics.horizontalAdvance(QChar(0x2026));
    // Used by FitColumns for a column that has no measured text yet.
    m_readableText = kReadableCharacters * metrics.averageCharWidth() + m_ellipsis;
    const auto widest = [&](const QStringList& texts) {
        int width = 0;
        for (const QString& text : texts)
            width = std::max(width, metrics.horizontalAdvance(text) + m_textMargins);
        return width;
    };
    const auto view = [](const QString& text) {
        return std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                   size_t(text.size()));
    };
    // Read before the list is cleared: the connections below are made on the first call only, as a
    // second set would handle each signal twice.
    const bool first = m_sharedColumns.empty();
    m_sharedColumns.clear();
    for (int c = 0; c < ColumnCount(); ++c) {
        // The column's present width becomes its proportion, so on the first call it is the width
        // from SetColumns. The last value, -1, is the cap for a column without wholeUpTo: no
        // estimate is that small, so its capped list stays empty.
        SharedColumn column{columnWidth(c), 0, false, 0, -1};
        for (const auto& [index, text] : widestValues)
            if (index == c)
                column.least = std::max(column.least, widest({text}));
        for (const int index : longColumns)
            column.isLong = column.isLong || index == c;
        for (const auto& [index, texts] : wholeUpTo)
            if (index == c) {
                column.wholeUpTo = std::max(column.wholeUpTo, widest(texts));
                // Kept without margins, unlike wholeUpTo, because it is compared with the plain
                // text estimates of the rows.
                for (const QString& text : texts)
                    column.wholeUpToEstimate =
                        std::max(column.wholeUpToEstimate, Estimate(view(text)));
            }
        m_sharedColumns.push_back(column);
    }
    m_userWidths.assign(m_sharedColumns.size(), -1);
    if (first) {
        connect(m_rows, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (!parent.isValid() && MeasureRows(from, to, 0, ColumnCount() - 1))
                        FitColumns();
                });
        connect(m_rows, &QAbstractItemModel::dataChanged, this, &CVELMOListCtrl::OnCellsChanged);
        // The ids can only be read while the rows are still there, but a fit or a new look must
        // see the list without them. The work is split over two signals, and m_dropped carries the
        // result from this one to the next.
        connect(m_rows, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex& parent, int from, int to) {
                    if (parent.isValid())
                        return;
                    // Drop stands first in the condition so that it runs for each row; after
                    // m_dropped it would be skipped once one row had been found.
                    for (int row = from; row <= to; ++row)
                        m_dropped = Drop(m_rows->Id(row), 0, ColumnCount() - 1) || m_dropped;
                });
        connect(m_rows, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex& parent) {
            if (parent.isValid() || !m_dropped)
                return;
            m_dropped = false;
            // Waits until the rows are gone, otherwise the new look would keep them again.
            if (m_lookAgain)
                LookThroughRows();
            FitColumns();
        });
        // A reset leaves no ids to drop one by one, so the kept values are emptied. Rows that come
        // later are measured by the rowsInserted slot.
        connect(m_rows, &QAbstractItemModel::modelReset, this, [this] {
            ForgetValues();
            FitColumns();
        });
        // The first caption needs the check box's room.
        connect(m_header, &CVELMOHeaderCtrl::captionRoomChanged, this, [this] { FitColumns(); });
        // The user's drag of a divider: the column keeps that width.
        connect(m_header, &QHeaderView::sectionResized, this, [this](int column, int, int size) {
            if (!m_fitting && column >= 0 && size_t(column) < m_userWidths.size())
                m_userWidths[size_t(column)] = size;
        });
        // QTreeView ties a double-click on a divider to its own resizing. It is taken off so that
        // FitToTexts alone decides the width.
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
    // An empty role list means in Qt that anything may have changed, so it passes the test below
    // along with the roles listed.
    const auto shown = [&](int role) { return roles.contains(role); };
    if (from.parent().isValid() || m_sharedColumns.empty() ||
        !(roles.isEmpty() || std::any_of(std::begin(kShown), std::end(kShown), shown)))
        return;
    // The changed cells leave the widest kept and come again as they are now.
    bool changed = false;
    // Dropping comes before measuring: a text that became shorter would otherwise leave its old
    // width among the kept ones and hold the column wide.
    for (int row = from.row(); row <= to.row(); ++row)
        changed = Drop(m_rows->Id(row), from.column(), to.column()) || changed;
    // The full look measures the changed cells too. m_lookAgain is set only where Drop found
    // something, so changed is already true on this path.
    if (m_lookAgain)
        LookThroughRows();
    else
        changed = MeasureRows(from.row(), to.row(), from.column(), to.column()) || changed;
    if (changed)
        FitColumns();
}

// Adds up the width of each character and ignores kerning, so the result is near the drawn width
// but not equal to it. That is enough to rank texts; Offer asks for the real width of those it
// keeps.
int CVELMOListCtrl::Estimate(std::u16string_view text)
{
    // In sixteenths of a pixel: rounding each character's advance would stray by tens of
    // pixels over a long path.
    int width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A surrogate pair is one character in two units: both are measured together and the
        // second is skipped. A high surrogate at the very end goes through the table like other
        // units.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size()) {
            // Outside the first plane: measured as it stands, rare enough.
            width += int(
                QFontMetricsF(font()).horizontalAdvance(QString::fromUtf16(text.data() + i, 2)) *
                16);
            ++i;
            continue;
        }
        // Held by reference, so the first measurement goes straight into the table. The clamp
        // keeps it below kUnknownAdvance; a measured value equal to that mark would be measured
        // again each time.
        uint16_t& advance = m_advances[unit];
        if (advance == kUnknownAdvance)
            advance = uint16_t(std::clamp(
                int(std::lround(QFontMetricsF(font()).horizontalAdvance(QChar(unit)) * 16)), 0,
                kUnknownAdvance - 1));
        width += advance;
    }
    // Adding 8 rounds to the nearest pixel. Ten characters of 6.4 pixels count 102 each: (1020 +
    // 8) / 16 = 64, where rounding each one first would give 60.
    return (width + 8) / 16;
}

// A longer text counts with its first and last kReadableCharacters / 2 characters, the parts that
// stay when it is cut in the middle. The ellipsis is not included; FitColumns adds it.
int CVELMOListCtrl::ReadableEstimate(std::u16string_view text)
{
    constexpr size_t kEnd = kReadableCharacters / 2;
    if (text.size() <= size_t(kReadableCharacters))
        return Estimate(text);
    return Estimate(text.substr(0, kEnd)) + Estimate(text.substr(text.size() - kEnd));
}

void CVELMOListCtrl::ForgetValues()
{
    // Two lists for each column: m_widest takes any width, while m_widestUsual takes only texts up
    // to the column's wholeUpTo estimate. A few very long texts can fill the first without pushing
    // the usual ones out of the second. A list is complete as long as no row that fits its cap was
    // left out.
    m_widest.assign(m_sharedColumns.size(), WidestRows{{}, INT32_MAX, true});
    m_widestUsual.assign(m_sharedColumns.size(), WidestRows{});
    m_readableTexts.assign(m_sharedColumns.size(), 0);
    for (size_t c = 0; c < m_sharedColumns.size(); ++c)
        m_widestUsual[c].cap = m_sharedColumns[c].wholeUpToEstimate;
    m_lookAgain = false;
}

// Puts the cell among the widest kept if it belongs there and answers whether the list changed.
// The estimate alone decides, so the costly size hint is asked only for cells that get in.
bool CVELMOListCtrl::Offer(WidestRows& widest, int row, int column, int estimate)
{
    if (estimate > widest.cap)
        return false;
    std::vector<Kept>& kept = widest.kept;
    size_t narrowest = kept.size();
    // With a full list some row is left out whichever one wins, so the list is no longer complete.
    // If the smallest kept estimate is 120, a text of 120 is turned away and one of 121 takes its
    // place.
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
    // The row is kept by its id, since its number changes when the list is sorted or rows above it
    // go.
    const Kept measured{m_rows->Id(row), estimate, sizeHintForIndex(Cell(row, column)).width()};
    if (narrowest == kept.size())
        kept.push_back(measured);
    else
        kept[narrowest] = measured;
    return true;
}

// Takes a row out of both lists in the given columns and answers whether it was in one. It only
// marks that a new look is needed: the caller picks the moment, because during a removal the row
// is still in the model.
bool CVELMOListCtrl::Drop(uint32_t id, int firstColumn, int lastColumn)
{
    if (m_sharedColumns.empty())
        return false;
    bool dropped = false;
    firstColumn = std::max(firstColumn, 0);
    lastColumn = std::min(lastColumn, int(m_sharedColumns.size()) - 1);
    for (int c = firstColumn; c <= lastColumn; ++c)
        for (WidestRows* widest : {&m_widest[size_t(c)], &m_widestUsual[size_t(c)]}) {
            std::vector<Kept>& kept = widest->kept;
            const auto found =
                std::find_if(kept.begin(), kept.end(), [id](const Kept& k) { return k.id == id; });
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
    // Emptied first, otherwise rows already kept would enter their lists a second time.
    ForgetValues();
    MeasureRows(0, RowCount() - 1, 0, ColumnCount() - 1);
}

bool CVELMOListCtrl::MeasureRows(int first, int last, int firstColumn, int lastColumn)
{
    if (m_sharedColumns.empty())
        return false;
    const int columns = int(m_sharedColumns.size());
    // The model may report more columns than ShareWidth has seen, so the range is cut to those
    // with lists. In an empty list last becomes -1 and no row is visited.
    firstColumn = std::max(firstColumn, 0);
    lastColumn = std::min(lastColumn, columns - 1);
    last = std::min(last, RowCount() - 1);
    bool changed = false;
    for (int row = std::max(first, 0); row <= last; ++row) {
        for (int c = firstColumn; c <= lastColumn; ++c) {
            const std::u16string_view text = m_rows->TextView(row, c);
            const int estimate = Estimate(text);
            // Offer stands before the || here and in the next line, so both lists see each cell
            // even when changed is already true.
            changed = Offer(m_widest[size_t(c)], row, c, estimate) || changed;
            changed = Offer(m_widestUsual[size_t(c)], row, c, estimate) || changed;
            if (m_sharedColumns[size_t(c)].isLong) {
                int& readable = m_readableTexts[size_t(c)];
                const int needs = ReadableEstimate(text);
                // This maximum only grows here. When its row goes or gets shorter it stays until
                // ForgetValues sets it back to 0.
                changed = changed || needs > readable;
                readable = std::max(readable, needs);
            }
        }
    }
    return changed;
}

// Turns the kept widths into column widths. Setting a width sends sectionResized and can resize
// the viewport, which leads back here; m_fitting ends such a nested call at once.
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
    // Columns sized by the user are left out of needs, so this maps each place in needs back to
    // its column number.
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
        // About kReadableCharacters of its own values, and what its cells show beside their
        // text (margins, check box, icon) as the shortest kept shows it.
        int besideText = m_textMargins;
        int shortest = INT32_MAX;
        // The difference between a cell's real width and its text estimate is what stands beside
        // the text: a kept width of 78 with an estimate of 40 gives 38. The shortest text is used
        // because the estimate has the fewest characters to stray over.
        for (const WidestRows* widest : {&m_widest[c], &m_widestUsual[c]})
            for (const Kept& kept : widest->kept) {
                need.values.push_back(kept.width);
                if (kept.estimate < shortest) {
                    shortest = kept.estimate;
                    besideText = std::max(m_textMargins, kept.width - kept.estimate);
                }
            }
        // A cut shows a character more from each end only while they fit with room to spare.
        const int readableText =
            m_readableTexts[c] > 0 ? m_readableTexts[c] + m_ellipsis + 2 : m_readableText;
        need.readable = readableText + besideText;
        need.besideText = besideText;
        std::sort(need.values.begin(), need.values.end());
        needs.push_back(std::move(need));
        shared.push_back(int(c));
    }
    // A column the user widened takes its room by letting the list scroll sideways: the
    // others keep what they read in.
    const int room = userSized ? std::max(available, ReadableWidth(needs)) : std::max(available, 0);
    // With a viewport of 800 and a column the user set to 600, 200 are left. If the others need
    // 350 to be readable, they share 350 and the list scrolls over 950.
    const std::vector<int> widths = ShareColumnWidths(needs, room);
    for (size_t i = 0; i < widths.size(); ++i)
        setColumnWidth(shared[i], widths[i]);
    m_fitting = false;
}

// A double-click on a divider fits the column to its widest kept cell, but not below its caption
// or least width. The kept lists hold real widths, so no row is measured again.
void CVELMOListCtrl::FitToTexts(int column)
{
    if (column < 0 || size_t(column) >= m_sharedColumns.size())
        return;
    int width = std::max(m_header->CaptionWidth(column), m_sharedColumns[size_t(column)].least);
    for (const WidestRows* widest : {&m_widest[size_t(column)], &m_widestUsual[size_t(column)]})
        for (const Kept& kept : widest->kept)
            width = std::max(width, kept.width);
    setColumnWidth(column, width);
    // Written here as well because the header sends no sectionResized when the width stays the
    // same, and the column must still count as sized by the user.
    m_userWidths[size_t(column)] = width;
}

void CVELMOListCtrl::resizeEvent(QResizeEvent* event)
{
    // The base class goes first, so that the viewport has its new size when the columns are
    // fitted.
    QTreeView::resizeEvent(event);
    FitColumns();
}

bool CVELMOListCtrl::viewportEvent(QEvent* event)
{
    const bool handled = QTreeView::viewportEvent(event);
    // A scroll bar can change the viewport's width while the list keeps its own size. Comparing
    // with the last fitted width skips changes of height and resizes that were already fitted.
    if (event->type() == QEvent::Resize && viewport()->width() != m_fittedWidth)
        FitColumns();
    return handled;
}

// Tells how a column's values compare in a given list. A mode outside the table, or a column its
// row does not name, is sorted as text.
int CVELMOListCtrl::SortKind(int sortMode, int column)
{
    struct Kinds {
        int number1, number2, size, date;
    };
    // One row for each sort mode, holding column numbers; -1 matches no column. In mode 2, column
    // 2 sorts as a number, 3 as a size and 1 as a date, and the others as text.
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
    // Remembered so that the next header click can tell whether to turn the direction round.
    m_bAscending = ascending;
    m_nSortColumn = column;
    VelmoSortClass sorter(m_rows, column);
    sorter.Sort(ascending, SortKind(m_nSortMode, column));
    // The list shows the column it is sorted by and the direction.
    m_header->setSortIndicatorShown(true);
    m_header->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void CVELMOListCtrl::ForgetSort()
{
    // With -1 any clicked column counts as a new one, so the next sort is ascending.
    m_nSortColumn = -1;
    m_bAscending = true;
    // Filled anew, the columns share the width again.
    std::fill(m_userWidths.begin(), m_userWidths.end(), -1);
    m_header->setSortIndicator(-1, Qt::AscendingOrder);
}

void CVELMOListCtrl::OnHeaderClick(int column)
{
    // The first column of this list cannot be sorted, so the rows and the remembered sort stay as
    // they are.
    if (m_nSortMode == kModeRestoreUpper && column == 0) {
        // The header turned its mark at the click: it goes back to the list's sort.
        m_header->setSortIndicator(m_nSortColumn,
                                   m_bAscending ? Qt::AscendingOrder : Qt::DescendingOrder);
        return;
    }
    // A different column starts ascending, and the sorted one turns round: clicking column 2 three
    // times gives ascending, descending, ascending.
    const bool ascending = column != m_nSortColumn || !m_bAscending;
    SortByColumn(ascending, column);
}

void CVELMOListCtrl::SetRowBlocking(bool on)
{
    m_bRowBlocking = on;
    // Without tracking, Qt sends move events only while a button is held, and the cursor would not
    // change over a blocked row. When blocking ends, the viewport goes back to the view's own
    // setting.
    viewport()->setMouseTracking(on || hasMouseTracking());
    if (!on)
        viewport()->unsetCursor();
}

// A position outside the list counts as usable, so the empty area is never treated as blocked.
bool CVELMOListCtrl::IsRowUsable(int row) const
{
    return row < 0 || row >= RowCount() || m_rows->Look(row).usable;
}

bool CVELMOListCtrl::IsBlockedAt(const QPoint& viewportPoint) const
{
    if (!m_bRowBlocking)
        return false;
    const int row = RowAt(viewportPoint);
    return row >= 0 && !IsRowUsable(row);
}

// Sets the cursor for the row under the mouse and answers whether the event should stop there.
// With blocking off it leaves the cursor alone.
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
    // Called for the cursor only: the move goes on to the view even over a blocked row.
    SwallowOnBlockedRow(event->position().toPoint());
    QTreeView::mouseMoveEvent(event);
}

void CVELMOListCtrl::mousePressEvent(QMouseEvent* event)
{
    // Returning early keeps the press from the view, so the row is neither selected nor made
    // current. Other buttons pass, which leaves a right click working on blocked rows.
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeView::mousePressEvent(event);
}

void CVELMOListCtrl::mouseReleaseEvent(QMouseEvent* event)
{
    // The release is held back as well, so the view does not get one whose press it never saw.
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeView::mouseReleaseEvent(event);
}

void CVELMOListCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Qt sends a double-click in place of the second press, so blocking the press alone would let
    // it through.
    if (event->button() == Qt::LeftButton && SwallowOnBlockedRow(event->position().toPoint()))
        return;
    QTreeView::mouseDoubleClickEvent(event);
}

} // namespace velmo::desktop
