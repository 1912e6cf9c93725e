#pragma once

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtTest/QtTest>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionViewItem>
#include <QtWidgets/QTreeWidget>

#include "desktop/pages/velmo_list_ctrl.h"
#include "desktop/shell/velmo_header_ctrl.h"

// For the window tests: how a report list shows its cells to the user, and the clicks on its
// captions as the user gives them.
namespace velmo::desktop
{

// A cell laid out by the style at its place in the list (check box, icon, margins): the width
// its text gets, the width the text needs, and the width of the column that shows it whole.
struct CellFit {
    int room;
    int needed;
    int wholeColumn;
};

inline CellFit FitOf(const CVELMOListCtrl& list, int row, int column)
{
    const QTreeWidgetItem* item = list.topLevelItem(row);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.font = list.font();
    option.text = item->text(column);
    option.rect = list.visualItemRect(item);
    option.rect.setLeft(list.header()->sectionViewportPosition(column));
    option.rect.setWidth(list.columnWidth(column));
    option.features = QStyleOptionViewItem::HasDisplay;
    if (item->data(column, Qt::CheckStateRole).isValid())
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
    if (!item->icon(column).isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        const int icon = list.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &list);
        option.decorationSize = list.iconSize().isValid() ? list.iconSize() : QSize(icon, icon);
    }
    option.displayAlignment = item->textAlignment(column) != 0
                                  ? Qt::Alignment(item->textAlignment(column))
                                  : Qt::AlignLeft | Qt::AlignVCenter;
    const int needed = QFontMetrics(list.font()).horizontalAdvance(option.text);
    // The style gives a text no more room than it needs: one longer than any cell gets it all.
    option.text.fill(QChar('W'), 1000);
    const QRect text = list.style()->subElementRect(QStyle::SE_ItemViewItemText, &option, &list);
    const int margin = list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1;
    const int room = text.width() - 2 * margin;
    return {room, needed, list.columnWidth(column) - room + needed};
}

// The share of the cell's text that shows, 1 when whole.
inline double ShownShare(const CVELMOListCtrl& list, int row, int column)
{
    const CellFit fit = FitOf(list, row, column);
    return fit.needed <= fit.room ? 1.0 : double(fit.room) / fit.needed;
}

// Every value of the columns named shows whole.
inline void ExpectColumnsWhole(const CVELMOListCtrl& list, std::initializer_list<int> columns)
{
    for (const int c : columns)
        for (int row = 0; row < list.topLevelItemCount(); ++row)
            QVERIFY2(ShownShare(list, row, c) == 1.0,
                     qPrintable(QString("%1 of %2: %3 cut")
                                    .arg(list.headerItem()->text(c))
                                    .arg(list.objectName(), list.topLevelItem(row)->text(c))));
}

// The list fills its width without scrolling sideways. Where a long column cuts a value, no
// column keeps room beyond what its caption and its values need: the width went where the
// texts needed it.
inline void ExpectNoSpareWhileCut(const CVELMOListCtrl& list, std::initializer_list<int> longColumns)
{
    int total = 0;
    for (int c = 0; c < list.columnCount(); ++c)
        total += list.columnWidth(c);
    QCOMPARE(total, list.viewport()->width());
    bool cut = false;
    for (const int c : longColumns)
        for (int row = 0; row < list.topLevelItemCount(); ++row)
            cut = cut || ShownShare(list, row, c) < 1.0;
    if (!cut)
        return;
    for (int c = 0; c < list.columnCount(); ++c) {
        int whole = list.HeaderCtrl()->CaptionWidth(c);
        for (int row = 0; row < list.topLevelItemCount(); ++row)
            whole = std::max(whole, FitOf(list, row, c).wholeColumn);
        QVERIFY2(list.columnWidth(c) <= whole + 3,
                 qPrintable(QString("%1 has %2 pixels to spare")
                                .arg(list.headerItem()->text(c))
                                .arg(list.columnWidth(c) - whole)));
    }
}

// A click on a column's caption, as the user gives it.
inline void ClickCaption(CVELMOListCtrl& list, int column)
{
    QHeaderView* header = list.header();
    const QPoint caption(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                         header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
}

// A click on a column's caption sorts by it and shows the mark; a second click reverses both.
inline void ExpectCaptionClicksSortWithTheMark(CVELMOListCtrl& list, int column)
{
    QHeaderView* header = list.header();
    ClickCaption(list, column);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), column);
    QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);
    ClickCaption(list, column);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), column);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(list.SortColumn(), column);
    QVERIFY(!list.SortAscending());
}

// The colour the list paints at the middle of the row's left end.
inline QColor RowColour(CVELMOListCtrl& list, QTreeWidgetItem* row)
{
    const QImage picture = list.viewport()->grab().toImage();
    const QRect rect = list.visualItemRect(row);
    const qreal scale = picture.devicePixelRatio();
    return picture.pixelColor(int(3 * scale), int(rect.center().y() * scale));
}

// The same colour to the eye: the style shades a highlight by a step or two as the list gains
// or loses the focus.
inline bool LooksAlike(const QColor& a, const QColor& b)
{
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}

// 120 characters.
inline const QString kLongFolderName =
    QStringLiteral("Langer-Ordnername-mit-Übersicht-und-Größe-").repeated(3).left(120);

} // namespace velmo::desktop
