#pragma once

#include <string>

class QTreeWidget;

// Sorting a report list by the texts of one column, read as a number, a text, a date or a
// size. Every kind is a strict weak order, so any sort algorithm may use it.
namespace velmo::desktop
{

enum VelmoSortKind { kSortNumber = 1, kSortText = 2, kSortDate = 3, kSortSize = 4 };

// Negative, 0 or positive for a before, equal to or after b. |param| is the kind, a negative
// param sorts descending; 0 or an unknown kind answers 0.
int VelmoSortCompare(const std::u16string& a, const std::u16string& b, int param);

// A size text ("1.5 MB", "900 KB", "12 bytes") in kilobytes; "N/A" is -1.
double SizeTextToKilobytes(const std::u16string& text);

// Sorts the top-level rows of a list by one column, the selected and current rows kept; a
// sorter lives for one sort.
class VelmoSortClass
{
  public:
    VelmoSortClass(QTreeWidget* list, int column);
    virtual ~VelmoSortClass() = default;
    // Answers false when there is no list.
    virtual bool Sort(bool ascending, int kind);

  private:
    QTreeWidget* m_list;
    int m_column;
};

} // namespace velmo::desktop
