#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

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
    // Room beside a cell's text: the padding and the header's sort mark.
    static constexpr int kCellMargin = 16;

    explicit CVELMOListCtrl(int sortMode, QWidget* parent = nullptr);

    // Captions from the language file with their widths; the listed columns' cells right-aligned.
    void SetColumns(std::initializer_list<std::pair<const UiTextEntry*, int>> columns,
                    std::initializer_list<int> rightColumns);

    // From now on the columns share the list's width: each keeps its width as laid out, widened
    // where this font needs more to show its caption (or the column's widest value, given as
    // column and text) whole; a narrow list takes from each in proportion to what it can spare
    // above that least width, a wide one gives the rest to stretchColumn (-1: none).
    void ShareWidth(int stretchColumn,
                    std::initializer_list<std::pair<int, QString>> widestValues = {});
    // A shared column's least width grows to show this value whole (values known only as the
    // rows come).
    void FitValue(int column, const QString& value);

    int SortMode() const { return m_nSortMode; }
    CVELMOHeaderCtrl* HeaderCtrl() const { return m_header; }

    // Sorts now and remembers the direction and column for the next header click.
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
    struct ColumnWidth {
        int preferred;
        int least;
    };
    std::vector<ColumnWidth> m_sharedColumns;
    int m_stretchColumn = -1;

    void FitColumns();
};

} // namespace velmo::desktop
