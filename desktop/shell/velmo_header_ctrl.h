#pragma once

#include <set>

#include <QtWidgets/QHeaderView>

// The header of the program's report lists: column 0 can carry a select-all check box whose
// click goes to the page that owns the list; a column can show right-aligned cells under a
// left-aligned caption.
namespace velmo::desktop
{

class CVELMOHeaderCtrl;

// What the header asks of the page that owns its list.
class HeaderCheckOwner
{
  public:
    virtual ~HeaderCheckOwner() = default;
    // Modes 1 and 3: a click is ignored while this answers 1.
    virtual int BusyFlag() const { return 0; }
    // Modes 1 and 3: every row to the new state (1 checked, 0 unchecked).
    virtual void SelectAll(int newState) { (void)newState; }
    // Mode 2, the backup-set page's file list.
    virtual int AllFilesChecked() const { return 0; }
    virtual void CheckAllFileRows(bool checked) { (void)checked; }
    virtual void UpdateSelectionTexts(int state) { (void)state; }
    virtual void SetAllFilesChecked(int state) { (void)state; }
    virtual CVELMOHeaderCtrl* FolderListHeader() { return nullptr; }
};

// True when a click at (x, y) in section 0 of the given size hits the check box.
bool InSelectAllZone(int x, int y, int sectionWidth, int sectionHeight);

class CVELMOHeaderCtrl : public QHeaderView
{
    Q_OBJECT

  public:
    static constexpr int kModeNone = 0;
    static constexpr int kModeFolders = 1;
    static constexpr int kModeFiles = 2;
    static constexpr int kModeRestoreFiles = 3;

    explicit CVELMOHeaderCtrl(QWidget* parent = nullptr);

    void SetCheckBoxMode(int mode, HeaderCheckOwner* owner);
    int CheckBoxMode() const { return m_nCheckMode; }
    // 1 checked (image 227), 0 empty (image 228).
    void SetCheckState(int state);
    int CheckState() const { return m_nCheckState; }

    // The column's caption stays left where its cells are right-aligned.
    void AlignColumnRight(int column);
    bool IsColumnRight(int column) const { return m_rightColumns.count(column) != 0; }
    // A column a click on its caption never sorts.
    void SetColumnUnsorted(int column);
    // The width that shows the column's caption whole, with its check box and, on a column a
    // click sorts, room for the sort mark whether or not it shows there: the columns keep
    // their widths as the mark moves.
    int CaptionWidth(int column) const;

  signals:
    // What a caption needs (CaptionWidth) changed: the check box came or went.
    void captionRoomChanged();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    // Section 0 shows the check box as its image, ahead of the caption.
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;

  private:
    // Answers true when the click was the check box's.
    bool OnSelectAllClick(const QPoint& point);

    int m_nCheckMode = kModeNone;
    int m_nCheckState = 1;
    HeaderCheckOwner* m_owner = nullptr;
    std::set<int> m_rightColumns;
    std::set<int> m_unsortedColumns;
};

} // namespace velmo::desktop
