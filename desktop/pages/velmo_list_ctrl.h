#pragma once

#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <QtWidgets/QTreeWidget>

#include "desktop/shell/ui_text.h"

namespace velmo::desktop
{

class CVELMOHeaderCtrl;

// The program's report list. Its sort mode names which list it is and so how each column
// compares; a header click sorts, a second click on the same column reverses. Rows can be
// blocked: they show the no-entry cursor and ignore clicks. Every per-row value (the blocked
// flag, an owner's status) lives in the row itself, so it follows the row through a sort.
// The widest date and time the lists show.
inline const QString kWidestTimeText = QStringLiteral("0000-00-00 00:00:00");

class CVELMOListCtrl : public QTreeWidget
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

    // Item data roles of column 0 that owners may use for their own per-row values.
    static constexpr int kRowUsableRole = Qt::UserRole + 64;
    static constexpr int kFirstOwnerRole = Qt::UserRole + 65;

    explicit CVELMOListCtrl(int sortMode, QWidget* parent = nullptr);
    ~CVELMOListCtrl() override;

    // Captions from the language file with their widths; the listed columns' cells right-aligned.
    void SetColumns(std::initializer_list<std::pair<const UiTextEntry*, int>> columns,
                    std::initializer_list<int> rightColumns);

    // From now on the columns share the list's width, measured from the font
    // (ShareColumnWidths): the long columns (names, paths) share what the others leave, and
    // every other column shows its rows' values whole, at least as wide as the texts named for
    // it in |widestValues|. A long column named in |wholeUpTo| shows those of its values whole
    // that are no wider than the widest text named there (the usual results); only longer ones
    // are cut.
    void ShareWidth(std::initializer_list<int> longColumns,
                    std::initializer_list<std::pair<int, QString>> widestValues = {},
                    std::initializer_list<std::pair<int, QStringList>> wholeUpTo = {});
    // Rows measured at most, the first put in: a long list shows what those need.
    static constexpr size_t kMeasuredRows = 1000;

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
    static void SetRowUsable(QTreeWidgetItem* row, bool usable);
    // A row without a flag is usable.
    static bool IsRowUsable(const QTreeWidgetItem* row);
    // True when blocking is on and the row at |viewportPoint| is blocked.
    bool IsBlockedAt(const QPoint& viewportPoint) const;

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
    };
    std::vector<SharedColumn> m_sharedColumns;
    // The measured rows' cell widths, by row; rows leave it as they leave the list. The same
    // widths by column, narrowest first.
    std::unordered_map<const QTreeWidgetItem*, std::vector<int>> m_measured;
    std::vector<std::vector<int>> m_sortedValues;
    // A sort takes the rows out and puts them back: they stay measured, and the list keeps its
    // sort.
    bool m_sorting = false;

    // Measures rows [first, last] and the given columns of them, and refits when a width changed.
    void MeasureRows(int first, int last, int firstColumn, int lastColumn);
    void FitColumns();
    void ForgetValues();
    void ForgetValue(size_t column, int width);
    // The list was emptied: the mark no longer describes its rows.
    void ForgetSort();
    int m_fittedWidth = -1;
};

} // namespace velmo::desktop
