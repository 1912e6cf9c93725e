/*
 * Holds the rows of a report list and serves them to Qt views as a flat table. Rows are gathered
 * in a ReportBatch, then ReportRows::Append() copies their texts into one pool and their looks and
 * keys into arrays indexed by row id. Only m_order ties a place in the list to an id, so sorting
 * and removing change that array alone, and a place must go through Id() before the other arrays
 * are read. Set the columns first, then the key columns, then append: each of those two calls
 * empties the list, and the first also forgets the key columns.
 */
#include "desktop/shell/report_rows.h"

#include <algorithm>

#include <QtGui/QColor>

namespace velmo::desktop
{

namespace
{

constexpr size_t kMostKeyColumns = 4;

QString QOf(std::u16string_view text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size()));
}

} // namespace

// The first row fixes the batch's column count: later rows are cut to it or filled up with empty
// texts. With three columns, a row of "a", "b" gets a third end equal to its second.
template <typename Cells> size_t ReportBatch::AddCells(const Cells& cells)
{
    if (m_looks.empty())
        m_columns = int(cells.size());
    int column = 0;
    for (const auto& cell : cells) {
        if (column++ == m_columns)
            break;
        m_chars.append(cell);
        m_ends.push_back(uint32_t(m_chars.size()));
    }
    for (; column < m_columns; ++column)
        m_ends.push_back(uint32_t(m_chars.size()));
    m_looks.emplace_back();
    return m_looks.size() - 1;
}

size_t ReportBatch::Add(std::initializer_list<std::u16string_view> cells)
{
    return AddCells(cells);
}

size_t ReportBatch::Add(const std::vector<std::u16string>& cells)
{
    return AddCells(cells);
}

// A cell begins where the one before it ends. Rows "ab", "c" and "", "xyz" give the ends 2, 3, 3,
// 6, so row 1, column 1 is cell 3 and spans units 3 to 6.
std::u16string_view ReportBatch::Text(size_t row, int column) const
{
    const size_t cell = row * size_t(m_columns) + size_t(column);
    const uint32_t begin = cell == 0 ? 0 : m_ends[cell - 1];
    return std::u16string_view(m_chars).substr(begin, m_ends[cell] - begin);
}

void ReportBatch::SetKey(size_t row, int column, int64_t key)
{
    m_keys.emplace_back(uint32_t(row), column, key);
}

void ReportBatch::Append(ReportBatch&& other)
{
    if (other.Empty())
        return;
    if (Empty()) {
        *this = std::move(other);
        return;
    }
    // Ends and key rows count from the start of their own batch, so both are shifted: after 10
    // units and 3 rows, an end of 4 becomes 14 and row 1 becomes row 4. Both batches need the same
    // column count, because Text() finds cells by this one's m_columns.
    const auto base = uint32_t(m_chars.size());
    const auto rows = uint32_t(m_looks.size());
    m_chars.append(other.m_chars);
    for (const uint32_t end : other.m_ends)
        m_ends.push_back(base + end);
    m_looks.insert(m_looks.end(), other.m_looks.begin(), other.m_looks.end());
    for (const auto& [row, column, key] : other.m_keys)
        m_keys.emplace_back(rows + row, column, key);
    other = ReportBatch();
}

ReportRows::ReportRows(QObject* parent) : QAbstractItemModel(parent) {}

ReportRows::~ReportRows() = default;

void ReportRows::SetColumns(const QStringList& captions)
{
    beginResetModel();
    m_captions = captions;
    m_alignments.assign(size_t(captions.size()), Qt::AlignLeft | Qt::AlignVCenter);
    m_tips.assign(size_t(captions.size()), false);
    m_keyColumns.clear();
    // Not Clear(), which would begin a second reset inside this one.
    DropRows();
    endResetModel();
}

QString ReportRows::Caption(int column) const
{
    return column >= 0 && column < Columns() ? m_captions[column] : QString();
}

void ReportRows::SetCaption(int column, const QString& caption)
{
    if (column < 0 || column >= Columns())
        return;
    m_captions[column] = caption;
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void ReportRows::SetAlignment(int column, Qt::Alignment alignment)
{
    if (column < 0 || column >= Columns())
        return;
    m_alignments[size_t(column)] = alignment;
    if (Count() > 0)
        emit dataChanged(index(0, column), index(Count() - 1, column), {Qt::TextAlignmentRole});
}

void ReportRows::SetTipColumns(std::initializer_list<int> columns)
{
    for (const int column : columns)
        if (column >= 0 && column < Columns())
            m_tips[size_t(column)] = true;
}

void ReportRows::SetKeyColumns(std::initializer_list<int> columns)
{
    // m_keys is laid out by the number of key columns, so rows stored under the old layout have to
    // go first.
    Clear();
    m_keyColumns.clear();
    for (const int column : columns)
        if (m_keyColumns.size() < kMostKeyColumns)
            m_keyColumns.push_back(column);
}

int ReportRows::KeySlot(int column) const
{
    const auto found = std::find(m_keyColumns.begin(), m_keyColumns.end(), column);
    return found == m_keyColumns.end() ? -1 : int(found - m_keyColumns.begin());
}

// Compares with the same column of the row that came in last, by id and not by place, and shares
// its reference when equal. That works because Append() pushes a row's look only after all its
// cells, so m_looks still counts finished rows here.
TextPool::Ref ReportRows::AddText(std::u16string_view text, int column)
{
    // Rows one after another often repeat a text (one folder, one time, one result).
    if (!m_looks.empty()) {
        const TextPool::Ref above =
            m_cells[(m_looks.size() - 1) * size_t(Columns()) + size_t(column)];
        if (m_texts.View(above) == text)
            return above;
    }
    return m_texts.Add(text);
}

void ReportRows::Append(const ReportBatch& batch)
{
    if (batch.Empty() || Columns() == 0)
        return;
    const int first = Count();
    const size_t firstId = m_looks.size();
    beginInsertRows({}, first, first + int(batch.Rows()) - 1);
    const size_t columns = size_t(Columns());
    for (size_t row = 0; row < batch.Rows(); ++row) {
        for (size_t c = 0; c < columns; ++c) {
            const std::u16string_view text =
                int(c) < batch.Columns() ? batch.Text(row, int(c)) : std::u16string_view();
            m_cells.push_back(AddText(text, int(c)));
        }
        RowLook look = batch.Look(row);
        // The bits are set below only for columns this list takes keys for; a stray one would make
        // Key() return the filler 0 as a real key.
        look.keys = 0;
        m_looks.push_back(look);
        if (!m_keyColumns.empty())
            m_keys.resize(m_looks.size() * m_keyColumns.size(), 0);
        m_order.push_back(uint32_t(m_looks.size() - 1));
    }
    for (const auto& [row, column, key] : batch.Keys()) {
        const int slot = KeySlot(column);
        if (slot < 0 || row >= batch.Rows())
            continue;
        const size_t id = firstId + row;
        // With key columns {2, 5}, a key for column 5 of id 3 has slot 1: it lands in m_keys[3 * 2
        // + 1], and bit 1 (value 2) is set in the row's look.
        m_keys[id * m_keyColumns.size() + size_t(slot)] = key;
        m_looks[id].keys |= uint8_t(1u << slot);
    }
    endInsertRows();
}

int ReportRows::Append(std::initializer_list<std::u16string_view> cells, const RowLook& look)
{
    ReportBatch batch;
    batch.Add(cells);
    batch.Look(0) = look;
    Append(batch);
    return Count() - 1;
}

void ReportRows::Clear()
{
    beginResetModel();
    DropRows();
    endResetModel();
}

// Swapping with an empty vector frees the capacity, which clear() would keep. The icons stay, so
// indexes from IconIndex() still hold after the list is emptied.
void ReportRows::DropRows()
{
    m_texts.Clear();
    m_unusedUnits = 0;
    std::vector<TextPool::Ref>().swap(m_cells);
    std::vector<RowLook>().swap(m_looks);
    std::vector<int64_t>().swap(m_keys);
    std::vector<uint32_t>().swap(m_order);
}

void ReportRows::RemoveRows(int first, int count)
{
    first = std::max(first, 0);
    count = std::min(count, Count() - first);
    if (count <= 0)
        return;
    beginRemoveRows({}, first, first + count - 1);
    // Only the places go: texts, looks and keys stay under their ids until DropRows(), so the ids
    // of other rows do not shift.
    m_order.erase(m_order.begin() + first, m_order.begin() + first + count);
    endRemoveRows();
}

// The view points into m_texts, so it must not be kept across changes to the list; Text() makes a
// copy.
std::u16string_view ReportRows::TextView(int row, int column) const
{
    if (row < 0 || row >= Count() || column < 0 || column >= Columns())
        return {};
    return m_texts.View(m_cells[size_t(Id(row)) * size_t(Columns()) + size_t(column)]);
}

QString ReportRows::Text(int row, int column) const
{
    return QOf(TextView(row, column));
}

void ReportRows::SetText(int row, int column, std::u16string_view text)
{
    if (row < 0 || row >= Count() || column < 0 || column >= Columns())
        return;
    TextPool::Ref& cell = m_cells[size_t(Id(row)) * size_t(Columns()) + size_t(column)];
    const std::u16string_view old = m_texts.View(cell);
    if (old == text)
        return;
    m_unusedUnits += old.size();
    cell = m_texts.Add(text);
    PackTexts();
    const QModelIndex at = index(row, column);
    emit dataChanged(at, at, {Qt::DisplayRole, Qt::ToolTipRole});
}

// Packs once at least 4096 units are unused and they make up half the pool or more: 5000 of 9000
// packs, 5000 of 12000 does not. Every cell's reference is replaced, so none may be held outside
// m_cells.
void ReportRows::PackTexts()
{
    // Lists that change their texts often are small ones (a folder's counts, a point's mark).
    if (m_unusedUnits < 4096 || m_unusedUnits * 2 < m_texts.Units())
        return;
    TextPool packed;
    for (TextPool::Ref& cell : m_cells)
        cell = packed.Add(m_texts.View(cell));
    m_texts = std::move(packed);
    m_unusedUnits = 0;
}

// Unlike SetChecks(), this also gives a box to a row that had none.
void ReportRows::SetCheck(int row, Qt::CheckState state)
{
    if (row < 0 || row >= Count())
        return;
    RowLook& look = m_looks[Id(row)];
    if (look.check == uint8_t(state))
        return;
    look.check = uint8_t(state);
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {Qt::CheckStateRole});
}

void ReportRows::SetChecks(const std::vector<int>& rows, Qt::CheckState state)
{
    // The range starts inverted, so first stays above last when nothing changes. Changes to rows
    // 7, 2 and 5 give one signal for 2 to 7, in which unchanged rows may lie.
    int first = Count();
    int last = -1;
    for (const int row : rows) {
        if (row < 0 || row >= Count())
            continue;
        RowLook& look = m_looks[Id(row)];
        if (look.check == RowLook::kNoCheck || look.check == uint8_t(state))
            continue;
        look.check = uint8_t(state);
        first = std::min(first, row);
        last = std::max(last, row);
    }
    if (first <= last)
        emit dataChanged(index(first, 0), index(last, 0), {Qt::CheckStateRole});
}

void ReportRows::SetAllChecks(Qt::CheckState state)
{
    bool changed = false;
    for (RowLook& look : m_looks)
        if (look.check != RowLook::kNoCheck && look.check != uint8_t(state)) {
            look.check = uint8_t(state);
            changed = true;
        }
    // The loop goes by id and also reaches removed rows, so a change does not prove that a row is
    // left to report.
    if (changed && Count() > 0)
        emit dataChanged(index(0, 0), index(Count() - 1, 0), {Qt::CheckStateRole});
}

// No signal is sent, since neither data() nor flags() reads usable.
void ReportRows::SetUsable(int row, bool usable)
{
    if (row >= 0 && row < Count())
        m_looks[Id(row)].usable = usable;
}

void ReportRows::SetDim(int row, bool dim)
{
    if (row < 0 || row >= Count() || m_looks[Id(row)].dim == dim)
        return;
    m_looks[Id(row)].dim = dim;
    emit dataChanged(index(row, 0), index(row, Columns() - 1), {Qt::ForegroundRole});
}

void ReportRows::SetIcon(int row, uint16_t icon)
{
    if (row < 0 || row >= Count() || m_looks[Id(row)].icon == icon)
        return;
    m_looks[Id(row)].icon = icon;
    const QModelIndex at = index(row, 0);
    emit dataChanged(at, at, {Qt::DecorationRole});
}

uint16_t ReportRows::IconIndex(const QIcon& icon)
{
    if (icon.isNull())
        return RowLook::kNoIcon;
    const auto found = m_iconIndex.constFind(icon.cacheKey());
    if (found != m_iconIndex.constEnd())
        return *found;
    // The last index given out is 65534, which keeps 0xFFFF free for kNoIcon; further new icons
    // show as none.
    if (m_icons.size() >= RowLook::kNoIcon)
        return RowLook::kNoIcon;
    m_icons.push_back(icon);
    const auto added = uint16_t(m_icons.size() - 1);
    m_iconIndex.insert(icon.cacheKey(), added);
    return added;
}

std::optional<int64_t> ReportRows::Key(int row, int column) const
{
    const int slot = KeySlot(column);
    if (slot < 0 || row < 0 || row >= Count())
        return std::nullopt;
    const uint32_t id = Id(row);
    // A stored 0 may be filler, so the bit decides whether the row gave a key.
    if ((m_looks[id].keys & (1u << slot)) == 0)
        return std::nullopt;
    return m_keys[size_t(id) * m_keyColumns.size() + size_t(slot)];
}

void ReportRows::Reorder(const std::vector<uint32_t>& ids)
{
    if (ids.size() != m_order.size())
        return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Where each row goes, by id.
    std::vector<int> placeOfId(m_looks.size(), -1);
    // With order 0, 1, 2 and ids 2, 0, 1, id 0 gets place 1, so an index on row 0 moves to row 1.
    // Removed ids keep -1; they are why the table is sized by m_looks.
    for (size_t place = 0; place < ids.size(); ++place)
        placeOfId[ids[place]] = int(place);
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex& at : before)
        after.push_back(index(placeOfId[Id(at.row())], at.column()));
    // Set only now, because Id() above had to read the old order.
    m_order = ids;
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

QModelIndex ReportRows::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || row >= Count() || column < 0 || column >= Columns())
        return {};
    return createIndex(row, column);
}

QModelIndex ReportRows::parent(const QModelIndex&) const
{
    return {};
}

int ReportRows::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

int ReportRows::columnCount(const QModelIndex&) const
{
    return Columns();
}

QVariant ReportRows::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count())
        return {};
    const int row = index.row();
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole:
        return Text(row, column);
    case Qt::ToolTipRole:
        return m_tips[size_t(column)] ? QVariant(Text(row, column)) : QVariant();
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(m_alignments[size_t(column)]);
    case Qt::CheckStateRole:
        if (column == 0 && Look(row).check != RowLook::kNoCheck)
            return QVariant::fromValue(Qt::CheckState(Look(row).check));
        return {};
    case Qt::DecorationRole:
        if (column == 0 && Look(row).icon < m_icons.size())
            return m_icons[Look(row).icon];
        return {};
    case Qt::ForegroundRole:
        if (Look(row).dim)
            return QColor(0x76, 0x76, 0x76);
        return {};
    default:
        return {};
    }
}

// Views come here when the user turns a box, so checkToggled is emitted here and not by SetCheck()
// and its siblings.
bool ReportRows::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.column() != 0 || role != Qt::CheckStateRole ||
        Look(index.row()).check == RowLook::kNoCheck)
        return false;
    const auto state = Qt::CheckState(value.toInt());
    // A value of 3 would be stored as kNoCheck and take the row's box away.
    if (state != Qt::Checked && state != Qt::Unchecked && state != Qt::PartiallyChecked)
        return false;
    m_looks[Id(index.row())].check = uint8_t(state);
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checkToggled(index.row());
    return true;
}

Qt::ItemFlags ReportRows::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (index.column() == 0 && Look(index.row()).check != RowLook::kNoCheck)
        flags |= Qt::ItemIsUserCheckable;
    return flags;
}

QVariant ReportRows::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= Columns())
        return {};
    if (role == Qt::DisplayRole)
        return m_captions[section];
    // Captions stay left-aligned whatever SetAlignment() sets for the cells.
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

} // namespace velmo::desktop
