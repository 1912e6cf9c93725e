#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <QtCore/QString>

// Sorting a report list by the texts of one column, read as a number, a text, a date or a
// size. Every kind is a strict weak order, so any sort algorithm may use it.
namespace velmo::desktop
{

enum VelmoSortKind { kSortNumber = 1, kSortText = 2, kSortDate = 3, kSortSize = 4 };

// A cell's place in its column's order, read once from its text: a number (kinds 1, 3, 4) or
// the text itself (kind 2). Unreadable texts come before readable ones and equal one another.
struct SortKey {
    bool readable = false;
    int64_t whole = 0; // numbers and dates
    double real = 0;   // sizes, in kilobytes
    QString text;      // texts
};

// The unit words of size texts, each with the blank before it, looked up once for many texts.
struct SizeUnits {
    std::u16string byte, kilo, mega, giga, tera;
    static SizeUnits FromLanguageFile();
};

SortKey SortKeyOf(std::u16string_view text, int kind, const SizeUnits& units);
// Negative, 0 or positive for a before, equal to or after b, ascending.
int CompareSortKeys(const SortKey& a, const SortKey& b, int kind);

// Negative, 0 or positive for a before, equal to or after b. |param| is the kind, a negative
// param sorts descending; 0 or an unknown kind answers 0.
int VelmoSortCompare(const std::u16string& a, const std::u16string& b, int param);

// A size text ("1.5 MB", "900 KB", "12 bytes") in kilobytes; "N/A" is -1.
double SizeTextToKilobytes(const std::u16string& text);

class ReportRows;

// Sorts the rows of a list by one column, the selected and current rows kept; a sorter lives
// for one sort. Each row's key is made once per sort: from the number the row gives for the
// column when the list's rows give one (a moment, a byte count: what the text shows rounded or
// in local time), else read from the column's text.
class VelmoSortClass
{
  public:
    VelmoSortClass(ReportRows* rows, int column);
    virtual ~VelmoSortClass() = default;
    // Answers false when there is no list.
    virtual bool Sort(bool ascending, int kind);

  protected:
    // A cell's key, read from its text.
    virtual SortKey ReadKey(std::u16string_view text, int kind, const SizeUnits& units) const;

  private:
    ReportRows* m_rows;
    int m_column;
};

} // namespace velmo::desktop
