#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QtWidgets/QTreeView>

#include "desktop/shell/report_rows.h"
#include "desktop/shell/ui_text.h"

namespace velmo::desktop
{

class CVELMOHeaderCtrl;

// The program's report list, a view of its packed rows (ReportRows). Its sort mode names which
// list it is and so how each column compares; a header click sorts, a second click on the same
// column reverses. Rows can be blocked: they show the no-entry cursor and ignore clicks. Every
// per-row value (the blocked flag, the row's id for its owner's records) lives in the row
// itself, so it follows the row through a sort.
// The widest date and time the lists show.
inline const QString kWidestTimeText = QStringLiteral("0000-00-00 00:00:00");

class CVELMOListCtrl : public QTreeView
{
    Q_OBJECT

  public:
    // Backup-set folders and files, restore computers' points and files, history runs and
    // their details.
    enum SortMode {
        kModeBackupFolders = 0,
        kModeBackupFiles = 1,
        kModeRestoreUpper = 2,
        kModeRestoreLower = 3,
        kModeHistorySummary = 4,
        kModeHistoryDetail = 5,
    };

    explicit CVELMOListCtrl(int sortMode, QWidget* parent = nullptr);
    ~CVELMOListCtrl() override;

    // Captions from the language file with their widths; the listed columns' cells right-aligned.
    void SetColumns(std::initializer_list<std::pair<const UiTextEntry*, int>> columns,
                    std::initializer_list<int> rightColumns);
    // The columns by their captions; the list is emptied.
    void SetCaptions(const QStringList& captions);

    // From now on the columns share the list's width, measured from the font
    // (ShareColumnWidths), every row counted: the long columns (names, paths) share what the
    // others leave, each keeping a readable share, and every other column shows its rows'
    // values whole, at least as wide as the texts named for it in |widestValues|. A long
    // column named in |wholeUpTo| shows those of its values whole that are no wider than the
    // widest text named there (the usual results); only longer ones are cut.
    // A column whose divider the user drags keeps that width until the list is filled anew;
    // a double-click on a divider fits the column to its texts.
    void ShareWidth(std::initializer_list<int> longColumns,
                    std::initializer_list<std::pair<int, QString>> widestValues = {},
                    std::initializer_list<std::pair<int, QStringList>> wholeUpTo = {});
    // The rows kept measured for each column: those whose texts are the widest. The others
    // show whole wherever these do.
    static constexpr size_t kWidestKept = 32;
    // How many characters of a value cut a long column shows at the least, about.
    static constexpr int kReadableCharacters = 20;

    ReportRows& Rows() { return *m_rows; }
    const ReportRows& Rows() const { return *m_rows; }
    int RowCount() const { return m_rows->Count(); }
    int ColumnCount() const { return m_rows->Columns(); }
    QString Text(int row, int column) const { return m_rows->Text(row, column); }
    QString Caption(int column) const { return m_rows->Caption(column); }
    // Empties the list; its rows' memory goes back.
    void Clear();

    // The row at a point of the viewport; -1 where there is none.
    int RowAt(const QPoint& viewportPoint) const;
    // -1 when no row is current.
    int CurrentRow() const;
    void SetCurrentRow(int row);
    // The selected rows, top to bottom.
    std::vector<int> SelectedRows() const;
    bool IsRowSelected(int row) const;
    void SelectRow(int row);
    QModelIndex Cell(int row, int column = 0) const;
    // The cell's rectangle in the viewport.
    QRect CellRect(int row, int column = 0) const { return visualRect(Cell(row, column)); }
    // Where the row's check box is drawn in the viewport, as the style lays the cell out.
    QRect CheckBoxRect(int row) const;

    int SortMode() const { return m_nSortMode; }
    CVELMOHeaderCtrl* HeaderCtrl() const { return m_header; }

    // Sorts now, shows the mark on the column and remembers the direction and column for the
    // next header click; the selected rows stay selected. Emptied, the list forgets its sort.
    void SortByColumn(bool ascending, int column);
    bool SortAscending() const { return m_bAscending; }
    int SortColumn() const { return m_nSortColumn; }

    // A click on a column's header: the restore page's upper list never sorts by column 0.
    void OnHeaderClick(int column);

    // The sorter's kind (number, text, date, size text) for a column of a list.
    static int SortKind(int sortMode, int column);

    void SetRowBlocking(bool on);
    bool RowBlocking() const { return m_bRowBlocking; }
    // A row is usable unless blocked.
    bool IsRowUsable(int row) const;
    // True when blocking is on and the row at |viewportPoint| is blocked.
    bool IsBlockedAt(const QPoint& viewportPoint) const;

  signals:
    // A click on a row, as the view's clicked().
    void rowClicked(int row);
    // The user turned the row's check box.
    void rowCheckToggled(int row);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    // Shows the cursor for the point; answers true when the mouse event is to be swallowed.
    bool SwallowOnBlockedRow(const QPoint& viewportPoint);

    ReportRows* m_rows;
    int m_nSortMode;
    bool m_bAscending = true;
    int m_nSortColumn = -1;
    bool m_bRowBlocking = false;
    CVELMOHeaderCtrl* m_header = nullptr;
    // Set by ShareWidth; empty while the columns keep their own widths.
    struct SharedColumn {
        int proportion; // the width the column was laid out with
        int least;      // the widest text named for it
        bool isLong;
        int wholeUpTo;
        int wholeUpToEstimate; // the same texts' estimate (Estimate)
    };
    std::vector<SharedColumn> m_sharedColumns;
    // The rows of a column whose texts are the widest by their estimate, measured; only texts
    // estimated at most |cap| wide.
    struct Kept {
        uint32_t id; // the row's
        int estimate;
        int width;
    };
    struct WidestRows {
        std::vector<Kept> kept;
        int cap = 0;
        // Every row of the list that the cap lets in is kept, or was left out narrower.
        bool complete = true;
    };
    // By column: the widest rows of all, and for a column with usual values (wholeUpTo) the
    // widest of those, which the long failures could crowd out of the first.
    std::vector<WidestRows> m_widest;
    std::vector<WidestRows> m_widestUsual;
    // By column: the widest that kReadableCharacters of one of its texts take, its start and
    // its end as a cut in its middle shows them (names of many digits need more than the
    // font's average characters).
    std::vector<int> m_readableTexts;
    // Half the widest kept of a column left while others were left out: the rows are looked
    // through again.
    bool m_lookAgain = false;
    bool m_dropped = false; // kept rows are being removed
    // The font's advance of each character, looked up as first met (kUnknownAdvance).
    std::vector<uint16_t> m_advances;
    static constexpr uint16_t kUnknownAdvance = 0xFFFF;
    int m_ellipsis = 0;     // the width of the ellipsis a cut shows
    int m_readableText = 0; // kReadableCharacters average characters, for columns without texts
    int m_textMargins = 0;
    // Widths the user gave by dragging or double-clicking a divider, by column; -1: shared.
    std::vector<int> m_userWidths;
    bool m_fitting = false;

    // The width of a text in the list's font, from its characters' advances: cheap enough
    // for every cell, near enough to find the widest ones to measure.
    int Estimate(std::u16string_view text);
    // What kReadableCharacters of the text take, as a cut in its middle shows them.
    int ReadableEstimate(std::u16string_view text);
    // Offers the cells of rows [first, last] and columns [firstColumn, lastColumn] to the
    // widest kept; answers true when those changed.
    bool MeasureRows(int first, int last, int firstColumn, int lastColumn);
    // Keeps the cell of row |row| among the widest when it is one, measured; answers true
    // then.
    bool Offer(WidestRows& widest, int row, int column, int estimate);
    void OnCellsChanged(const QModelIndex& from, const QModelIndex& to, const QList<int>& roles);
    // The row's cells of the columns given leave the widest kept; answers true when one was.
    bool Drop(uint32_t id, int firstColumn, int lastColumn);
    // The widest kept of every column, from all rows as they are now.
    void LookThroughRows();
    void FitColumns();
    // The user's double-click on the divider after |column|.
    void FitToTexts(int column);
    void ForgetValues();
    // The list was emptied: the mark no longer describes its rows, nor the user's widths.
    void ForgetSort();
    int m_fittedWidth = -1;
};

} // namespace velmo::desktop
