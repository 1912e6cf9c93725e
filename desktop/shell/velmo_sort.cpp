#include "desktop/shell/velmo_sort.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>
#include <vector>

#include <QtCore/QDateTime>
#include <QtCore/QItemSelectionModel>
#include <QtCore/QRegularExpression>
#include <QtWidgets/QTreeWidget>

#include "desktop/shell/ui_text.h"
#include "platform/utf16.h"

namespace velmo::desktop
{

namespace
{

bool IsNotAvailable(const std::u16string& text, bool ignoreCase)
{
    if (text.size() != 3)
        return false;
    if (!ignoreCase)
        return text == u"N/A";
    return (text[0] == u'N' || text[0] == u'n') && text[1] == u'/' &&
           (text[2] == u'A' || text[2] == u'a');
}

// Kind 1: "N/A" is -1; otherwise the text's digits read as one number. Texts without a digit
// are unreadable. Digit runs too long for 64 bits saturate.
std::optional<int64_t> NumberOf(const std::u16string& text)
{
    if (IsNotAvailable(text, true))
        return -1;
    bool any = false;
    int64_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            continue;
        any = true;
        const int digit = c - u'0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    if (!any)
        return std::nullopt;
    return value;
}

// A time alone ("01:02:05", a run's duration) reads as that time on the date reader's day 0,
// 30 December 1899, before every date; hours past a day go on counting.
std::optional<int64_t> TimeAloneOf(const QString& text)
{
    static const QRegularExpression kTime(
        QStringLiteral("^(\\d{1,9}):([0-5]?\\d)(?::([0-5]?\\d))?$"));
    const QRegularExpressionMatch match = kTime.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    constexpr int64_t kDayZero = -2209161600; // 1899-12-30 00:00:00 UTC
    return kDayZero + match.captured(1).toLongLong() * 3600 + match.captured(2).toInt() * 60 +
           match.captured(3).toInt();
}

std::optional<int64_t> DateOf(const std::u16string& text)
{
    const QString q = QString::fromStdU16String(text).trimmed();
    for (const QString& format : {QStringLiteral("yyyy-MM-dd HH:mm:ss"),
                                  QStringLiteral("yyyy-M-d H:m:s"), QStringLiteral("yyyy-MM-dd")}) {
        QDateTime moment = QDateTime::fromString(q, format);
        if (moment.isValid())
            return moment.toSecsSinceEpoch();
    }
    return TimeAloneOf(q);
}

template <typename T> int Order(const T& a, const T& b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Unreadable texts come before readable ones and equal one another.
template <typename T> int OrderOptional(const std::optional<T>& a, const std::optional<T>& b)
{
    if (!a || !b)
        return Order(a.has_value(), b.has_value());
    return Order(*a, *b);
}

} // namespace

double SizeTextToKilobytes(const std::u16string& text)
{
    if (IsNotAvailable(text, false))
        return -1;
    const std::string narrow = platform::ToUtf8(text);
    double number = std::atof(narrow.c_str());
    if (std::isnan(number)) // "nan" would break the order
        number = 0;
    const auto has = [&](const UiTextEntry& entry) {
        return text.find(u" " + UiText(entry)) != std::u16string::npos;
    };
    if (has(uitext::IDS_SIZE_BYTE))
        return number / 1024;
    if (has(uitext::IDS_SIZE_KB))
        return number;
    if (has(uitext::IDS_SIZE_MB))
        return number * 1024;
    if (has(uitext::IDS_SIZE_GB))
        return number * 1024 * 1024;
    if (has(uitext::IDS_SIZE_TB))
        return number * 1024 * 1024 * 1024;
    return number;
}

int VelmoSortCompare(const std::u16string& a, const std::u16string& b, int param)
{
    if (param == 0)
        return 0;
    const int sign = param < 0 ? -1 : 1;
    int order = 0;
    switch (std::abs(param)) {
    case kSortNumber:
        order = OrderOptional(NumberOf(a), NumberOf(b));
        break;
    case kSortText: {
        const QString qa = QString::fromStdU16String(a), qb = QString::fromStdU16String(b);
        order = Order(qa.compare(qb, Qt::CaseInsensitive), 0);
        break;
    }
    case kSortDate:
        order = OrderOptional(DateOf(a), DateOf(b));
        break;
    case kSortSize:
        order = Order(SizeTextToKilobytes(a), SizeTextToKilobytes(b));
        break;
    default:
        return 0;
    }
    return order * sign;
}

VelmoSortClass::VelmoSortClass(QTreeWidget* list, int column) : m_list(list), m_column(column) {}

bool VelmoSortClass::Sort(bool ascending, int kind)
{
    if (m_list == nullptr)
        return false;
    const int param = ascending ? kind : -kind;
    // The rows leave the list and come back in order: the same ones are selected and current
    // again afterwards.
    QTreeWidgetItem* current = m_list->currentItem();
    const QList<QTreeWidgetItem*> selectedRows = m_list->selectedItems();
    const std::unordered_set<const QTreeWidgetItem*> selected(selectedRows.begin(),
                                                              selectedRows.end());
    QList<QTreeWidgetItem*> rows = m_list->invisibleRootItem()->takeChildren();
    const int column = m_column;
    std::stable_sort(rows.begin(), rows.end(), [column, param](auto* a, auto* b) {
        return VelmoSortCompare(a->text(column).toStdU16String(), b->text(column).toStdU16String(),
                                param) < 0;
    });
    m_list->addTopLevelItems(rows);

    QAbstractItemModel* model = m_list->model();
    const int lastColumn = std::max(0, m_list->columnCount() - 1);
    QItemSelection selection;
    int currentRow = -1;
    for (int row = 0, start = -1; row <= rows.size(); ++row) {
        const bool chosen = row < rows.size() && selected.count(rows[row]) != 0;
        if (chosen && start < 0)
            start = row;
        if (!chosen && start >= 0) {
            selection.select(model->index(start, 0), model->index(row - 1, lastColumn));
            start = -1;
        }
        if (row < rows.size() && rows[row] == current)
            currentRow = row;
    }
    QItemSelectionModel* selectionModel = m_list->selectionModel();
    if (currentRow >= 0)
        selectionModel->setCurrentIndex(model->index(currentRow, 0), QItemSelectionModel::NoUpdate);
    if (!selection.isEmpty())
        selectionModel->select(selection, QItemSelectionModel::Select);
    return true;
}

} // namespace velmo::desktop
