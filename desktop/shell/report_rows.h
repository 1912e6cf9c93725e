#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <QtCore/QAbstractItemModel>
#include <QtCore/QHash>
#include <QtCore/QStringList>
#include <QtGui/QIcon>

#include "desktop/shell/text_pool.h"

namespace velmo::desktop
{

// What a row shows beside its texts.
struct RowLook {
    static constexpr uint16_t kNoIcon = 0xFFFF;
    uint16_t icon = kNoIcon;  // an index of the list's icons
    uint8_t check = kNoCheck; // Qt::CheckState, or kNoCheck
    bool usable = true;       // false: blocked, where the list blocks rows
    bool dim = false;         // shown in grey
    uint8_t keys = 0;         // bit i: the row gives a sort key for its list's key column i
    static constexpr uint8_t kNoCheck = 3;
};

// Rows on their way to a report list, as plain data: made on any thread, handed to the window,
// appended to a list at once. Their texts lie one after another in one buffer.
class ReportBatch
{
  public:
    // A row of one text per column; answers its index in the batch.
    size_t Add(std::initializer_list<std::u16string_view> cells);
    size_t Add(const std::vector<std::u16string>& cells);
    size_t Rows() const { return m_looks.size(); }
    bool Empty() const { return m_looks.empty(); }
    int Columns() const { return m_columns; }
    std::u16string_view Text(size_t row, int column) const;
    RowLook& Look(size_t row) { return m_looks[row]; }
    const RowLook& Look(size_t row) const { return m_looks[row]; }
    // The row's own order for a column, where its text shows it rounded or in local time.
    void SetKey(size_t row, int column, int64_t key);
    const std::vector<std::tuple<uint32_t, int, int64_t>>& Keys() const { return m_keys; }
    // The rows of |other| after these.
    void Append(ReportBatch&& other);

  private:
    template <typename Cells> size_t AddCells(const Cells& cells);

    int m_columns = 0;
    std::u16string m_chars;
    std::vector<uint32_t> m_ends; // by row and column: where its text ends in m_chars
    std::vector<RowLook> m_looks;
    std::vector<std::tuple<uint32_t, int, int64_t>> m_keys; // row, column, key
};

// The rows of a report list, packed: every text in one pool, each cell an 8-byte reference, each
// row a few bytes of look; no object per row or cell. A row keeps its id (the order it came in
// since the list was last emptied) through sorts, for its owner's own records.
class ReportRows : public QAbstractItemModel
{
    Q_OBJECT

  public:
    explicit ReportRows(QObject* parent = nullptr);
    ~ReportRows() override;

    // The columns, by their captions; the list is emptied.
    void SetColumns(const QStringList& captions);
    int Columns() const { return int(m_captions.size()); }
    QString Caption(int column) const;
    void SetCaption(int column, const QString& caption);
    void SetAlignment(int column, Qt::Alignment alignment);
    // The cells of these columns show their text whole in their tips.
    void SetTipColumns(std::initializer_list<int> columns);
    // Columns whose rows may give their own sort keys (up to four).
    void SetKeyColumns(std::initializer_list<int> columns);

    int Count() const { return int(m_order.size()); }
    void Append(const ReportBatch& batch);
    // One row; answers its place.
    int Append(std::initializer_list<std::u16string_view> cells, const RowLook& look = {});
    // Empties the list and gives its memory back.
    void Clear();
    void RemoveRows(int first, int count);

    uint32_t Id(int row) const { return m_order[size_t(row)]; }
    std::u16string_view TextView(int row, int column) const;
    QString Text(int row, int column) const;
    void SetText(int row, int column, std::u16string_view text);
    const RowLook& Look(int row) const { return m_looks[Id(row)]; }
    // Qt::CheckState, or RowLook::kNoCheck.
    int Check(int row) const { return Look(row).check; }
    void SetCheck(int row, Qt::CheckState state);
    // The rows given (that show a box), with one change told.
    void SetChecks(const std::vector<int>& rows, Qt::CheckState state);
    // Every row that shows a box.
    void SetAllChecks(Qt::CheckState state);
    void SetUsable(int row, bool usable);
    void SetDim(int row, bool dim);
    void SetIcon(int row, uint16_t icon);
    // The index of the icon among the list's, added when new.
    uint16_t IconIndex(const QIcon& icon);
    // The row's own key for the column, if it gives one.
    std::optional<int64_t> Key(int row, int column) const;
    bool IsKeyColumn(int column) const { return KeySlot(column) >= 0; }

    // The rows in a new order: |ids| lists every row's id once, in the order wanted. The
    // selection and the current row follow their rows.
    void Reorder(const std::vector<uint32_t>& ids);

    // QAbstractItemModel
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  signals:
    // The user turned the row's box (a click or a key on it).
    void checkToggled(int row);

  private:
    int KeySlot(int column) const;
    // Every row goes, and its memory back: between a model reset's begin and end.
    void DropRows();
    TextPool::Ref AddText(std::u16string_view text, int column);
    // The texts set since they came leave unused units behind: packed again once they are most.
    void PackTexts();

    QStringList m_captions;
    std::vector<Qt::Alignment> m_alignments;
    std::vector<bool> m_tips;
    std::vector<int> m_keyColumns;
    TextPool m_texts;
    size_t m_unusedUnits = 0;
    std::vector<TextPool::Ref> m_cells; // by id and column
    std::vector<RowLook> m_looks;       // by id
    std::vector<int64_t> m_keys;        // by id and key column
    std::vector<uint32_t> m_order;      // the ids, in the list's order
    std::vector<QIcon> m_icons;
    QHash<qint64, uint16_t> m_iconIndex;
};

} // namespace velmo::desktop
