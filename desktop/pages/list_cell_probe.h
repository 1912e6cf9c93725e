#pragma once

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include <QtCore/QHash>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractItemDelegate>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QStyleOptionViewItem>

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

// Whether a cell shows a check box or an icon beside its text.
inline bool HasCheckBox(const CVELMOListCtrl& list, int row, int column)
{
    return list.Cell(row, column).data(Qt::CheckStateRole).isValid();
}
inline bool HasIcon(const CVELMOListCtrl& list, int row, int column)
{
    return !list.Cell(row, column).data(Qt::DecorationRole).value<QIcon>().isNull();
}

inline CellFit FitOf(const CVELMOListCtrl& list, int row, int column)
{
    const QModelIndex cell = list.Cell(row, column);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.font = list.font();
    option.text = list.Text(row, column);
    option.rect = list.visualRect(cell);
    option.rect.setLeft(list.header()->sectionViewportPosition(column));
    option.rect.setWidth(list.columnWidth(column));
    option.features = QStyleOptionViewItem::HasDisplay;
    if (HasCheckBox(list, row, column))
        option.features |= QStyleOptionViewItem::HasCheckIndicator;
    if (HasIcon(list, row, column)) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        const int icon = list.style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &list);
        option.decorationSize = list.iconSize().isValid() ? list.iconSize() : QSize(icon, icon);
    }
    const int alignment = cell.data(Qt::TextAlignmentRole).toInt();
    option.displayAlignment =
        alignment != 0 ? Qt::Alignment(alignment) : Qt::AlignLeft | Qt::AlignVCenter;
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
    const QFontMetrics metrics(list.font());
    for (const int c : columns) {
        // The room a cell gives its text depends on what else it shows, not on the text: laid
        // out once for each kind of cell.
        QHash<int, int> rooms;
        for (int row = 0; row < list.RowCount(); ++row) {
            const int kind = (HasCheckBox(list, row, c) ? 1 : 0) | (HasIcon(list, row, c) ? 2 : 0);
            auto room = rooms.find(kind);
            if (room == rooms.end())
                room = rooms.insert(kind, FitOf(list, row, c).room);
            if (metrics.horizontalAdvance(list.Text(row, c)) > *room)
                QFAIL(qPrintable(QString("%1 of %2: %3 cut")
                                     .arg(list.Caption(c))
                                     .arg(list.objectName(), list.Text(row, c))));
        }
    }
}

// The text a cell is drawn with, cut as its column cuts it: the cell's own delegate paints it
// through a style that notes the item it is asked to draw.
inline QString DrawnText(const CVELMOListCtrl& list, int row, int column)
{
    struct NotingStyle : QProxyStyle {
        mutable QString drawn;
        void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                         const QWidget* widget) const override
        {
            if (const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option)) {
                const QRect text = subElementRect(SE_ItemViewItemText, item, widget);
                const int margin = pixelMetric(PM_FocusFrameHMargin, nullptr, widget) + 1;
                drawn = item->fontMetrics.elidedText(item->text, item->textElideMode,
                                                     text.width() - 2 * margin);
            }
            QProxyStyle::drawControl(element, option, painter, widget);
        }
    };
    NotingStyle style;
    QWidget probe;
    probe.setStyle(&style);
    probe.setFont(list.font());
    const QModelIndex index = list.model()->index(row, column);
    QStyleOptionViewItem option;
    option.initFrom(list.viewport());
    option.widget = &probe;
    option.font = list.font();
    option.fontMetrics = QFontMetrics(list.font());
    option.textElideMode = list.textElideMode();
    option.rect = list.visualRect(index);
    option.rect.setWidth(list.columnWidth(column));
    QImage canvas(option.rect.size() + QSize(option.rect.x(), 1), QImage::Format_ARGB32);
    QPainter painter(&canvas);
    list.itemDelegateForIndex(index)->paint(&painter, option, index);
    return style.drawn;
}

// How many characters a long column shows of a value at the least, where it cuts values:
// about 20 where the room holds them, fewer where two long columns share the narrow lists of
// the program's window with wide short ones, a name beside its check box and icon as many as
// a path.
constexpr int kReadableCharacters = 14;

// Every value of the columns named reads: whole, or cut where its column cuts (in its middle,
// or at its end) it keeps its start and its end and shows at least kReadableCharacters, and
// its tip shows it whole.
inline void ExpectReadable(const CVELMOListCtrl& list, std::initializer_list<int> columns)
{
    for (const int c : columns) {
        QHash<QString, bool> seen;
        for (int row = 0; row < list.RowCount(); ++row) {
            const QString text = list.Text(row, c);
            if (seen.contains(text))
                continue;
            seen.insert(text, true);
            const QString drawn = DrawnText(list, row, c);
            if (drawn == text)
                continue;
            const QString where = QString("%1 of %2: \"%3\" drawn \"%4\"")
                                      .arg(list.Caption(c), list.objectName(), text, drawn);
            const qsizetype cut = drawn.indexOf(QChar(0x2026));
            QVERIFY2(cut >= 0 && drawn.size() - 1 >= kReadableCharacters, qPrintable(where));
            QVERIFY2(text.startsWith(drawn.left(cut)) && text.endsWith(drawn.mid(cut + 1)),
                     qPrintable(where));
            QVERIFY2(list.Cell(row, c).data(Qt::ToolTipRole).toString() == text,
                     qPrintable(where + " has no whole tip"));
        }
    }
}

// The header as the user sees it: true when the column's caption is drawn whole, in the room
// its section leaves beside its sort mark.
inline bool CaptionDrawnWhole(CVELMOListCtrl& list, int column)
{
    struct NotingStyle : QProxyStyle {
        using QProxyStyle::QProxyStyle;
        mutable QHash<QString, int> spare; // by caption: the room left beside it
        void drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& palette,
                          bool enabled, const QString& text,
                          QPalette::ColorRole role) const override
        {
            spare[text] = rect.width() - painter->fontMetrics().horizontalAdvance(text);
            QProxyStyle::drawItemText(painter, rect, flags, palette, enabled, text, role);
        }
    };
    // The list's own style; under a style sheet, the application's beneath it.
    const QString name =
        list.style()->name().isEmpty() ? QApplication::style()->name() : list.style()->name();
    NotingStyle style(QStyleFactory::create(name));
    QHeaderView* header = list.header();
    header->setStyle(&style);
    header->grab();
    header->setStyle(nullptr);
    const QString caption = list.Caption(column);
    return style.spare.contains(caption) && style.spare.value(caption) >= 0;
}

// The list fills its width without scrolling sideways. Where a long column cuts a value, no
// column keeps room beyond what its caption and its values need: the width went where the
// texts needed it.
inline void ExpectNoSpareWhileCut(const CVELMOListCtrl& list, std::initializer_list<int> longColumns)
{
    int total = 0;
    for (int c = 0; c < list.ColumnCount(); ++c)
        total += list.columnWidth(c);
    QCOMPARE(total, list.viewport()->width());
    bool cut = false;
    for (const int c : longColumns)
        for (int row = 0; row < list.RowCount(); ++row)
            cut = cut || ShownShare(list, row, c) < 1.0;
    if (!cut)
        return;
    for (int c = 0; c < list.ColumnCount(); ++c) {
        int whole = list.HeaderCtrl()->CaptionWidth(c);
        for (int row = 0; row < list.RowCount(); ++row)
            whole = std::max(whole, FitOf(list, row, c).wholeColumn);
        QVERIFY2(list.columnWidth(c) <= whole + 3,
                 qPrintable(QString("%1 has %2 pixels to spare")
                                .arg(list.Caption(c))
                                .arg(list.columnWidth(c) - whole)));
    }
}

// The first row whose text in the column is |text|; -1 when none.
inline int FindRow(const CVELMOListCtrl& list, int column, const QString& text)
{
    for (int row = 0; row < list.RowCount(); ++row)
        if (list.Text(row, column) == text)
            return row;
    return -1;
}

// The middle of a row's check box, as the style lays the cell out.
inline QPoint CheckBoxPoint(const CVELMOListCtrl& list, int row)
{
    return list.CheckBoxRect(row).center();
}

// A click on a row's check box, as the user gives it; the row is scrolled into sight first.
inline void ClickCheckBox(CVELMOListCtrl& list, int row)
{
    list.scrollTo(list.Cell(row));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, CheckBoxPoint(list, row));
}

// A click on the select-all box in the first caption.
inline void ClickHeaderCheckBox(CVELMOListCtrl& list)
{
    QWidget* header = list.header()->viewport();
    QTest::mouseClick(header, Qt::LeftButton, {},
                      QPoint(list.header()->sectionViewportPosition(0) + 11, header->height() / 2));
}

// A click on a column's caption, as the user gives it.
inline void ClickCaption(CVELMOListCtrl& list, int column)
{
    QHeaderView* header = list.header();
    const QPoint caption(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                         header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, caption);
}

// The point on the divider at the right end of the column's caption.
inline QPoint Divider(const CVELMOListCtrl& list, int column)
{
    const QHeaderView* header = list.header();
    return {header->sectionViewportPosition(column) + header->sectionSize(column) - 1,
            header->height() / 2};
}

// The user drags the divider at the column's right end by |by| pixels.
inline void DragDivider(CVELMOListCtrl& list, int column, int by)
{
    QWidget* header = list.header()->viewport();
    const QPoint from = Divider(list, column);
    QTest::mousePress(header, Qt::LeftButton, {}, from);
    for (const int step : {by / 2, by}) {
        const QPoint to = from + QPoint(step, 0);
        QMouseEvent move(QEvent::MouseMove, to, header->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(header, &move);
    }
    QTest::mouseRelease(header, Qt::LeftButton, {}, from + QPoint(by, 0));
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
inline QColor RowColour(CVELMOListCtrl& list, int row)
{
    const QImage picture = list.viewport()->grab().toImage();
    const QRect rect = list.CellRect(row);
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
