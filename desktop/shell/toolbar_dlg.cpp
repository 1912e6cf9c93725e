/*
 * Builds a column of five buttons whose pictures are painted at run time, and turns each click
 * into a message number for the callback. A button's id less kFirstId is its place in the arrays
 * of buttons, bitmaps and messages, while kOrder alone decides its row. A click does not move the
 * highlight: that changes when HighlightButton is called, which goes through SetBitmap so that the
 * stored bitmap number and the shown picture change together.
 */
#include "desktop/shell/toolbar_dlg.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>

#include "desktop/shell/look.h"
#include "desktop/shell/vyk_button.h"

namespace velmo::desktop
{

namespace
{

constexpr int kFirstId = 4000;
// Top to bottom: status, backup sets, restore, history, options.
constexpr int kOrder[5] = {4000, 4001, 4002, 4004, 4003};
// Indexed by id less kFirstId, not by row: 4003 sends 1727 although it stands in the fifth row.
constexpr int kMessages[5] = {1724, 1725, 1729, 1727, 1728};

// 192 and 193 are the plain Options and History pictures; their highlighted forms 197 and 198 get
// the other colour, so for these two buttons the key changes with the highlight.
QRgb KeyOf(int bitmap)
{
    // COLORREF 0xA6E8FF is blue FF, green E8, red A6.
    return (bitmap == 192 || bitmap == 193) ? qRgb(0xFF, 0xFF, 0xFF) : qRgb(0xFF, 0xE8, 0xA6);
}

} // namespace

QImage NavigationBitmap(int id)
{
    static const char* const kLabels[] = {"Status", "Backup Sets", "Restore", "Options", "History"};
    const bool highlighted = id >= 195 && id <= 198;
    // Both ranges map to the same labels: 191 - 189 and 196 - 194 both give 2, "Restore". The id
    // must be 189 to 193 or 195 to 198, since index goes unchecked into the five labels.
    const int index = id == 189 ? 0 : (highlighted ? id - 194 : id - 189);
    QImage image(179, 61, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 0, image.height());
    if (index == 0) {
        gradient.setColorAt(0, QColor(0x4a, 0x8f, 0xd8));
        gradient.setColorAt(1, QColor(0x1f, 0x5a, 0xa6));
    } else if (highlighted) {
        gradient.setColorAt(0, QColor(0xff, 0xff, 0xff));
        gradient.setColorAt(1, QColor(0xe3, 0xee, 0xfa));
    } else {
        gradient.setColorAt(0, QColor(0xee, 0xf2, 0xf7));
        gradient.setColorAt(1, QColor(0xd5, 0xde, 0xea));
    }
    painter.fillRect(image.rect(), gradient);
    painter.setPen(QColor(0xb4, 0xc2, 0xd3));
    painter.drawLine(0, image.height() - 1, image.width(), image.height() - 1);
    if (highlighted)
        painter.fillRect(0, 0, 5, image.height(), QColor(0xfa, 0x83, 0x3a));
    QFont font = ProgramFont(index == 0 ? 17 : 15);
    font.setBold(index == 0 || highlighted);
    painter.setFont(font);
    painter.setPen(index == 0 ? Qt::white : QColor(0x1f, 0x3a, 0x5f));
    // The 22 pixels on the left keep the text clear of the 5 pixel bar of a highlighted picture.
    painter.drawText(image.rect().adjusted(22, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                     QString::fromLatin1(kLabels[index]));
    return image;
}

CVELMOToolBarDlg::CVELMOToolBarDlg(const QSize& size, std::function<void(int)> sendPage,
                                   QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("147"));
    setFixedSize(size);
    const int width = size.width();
    // The button height as measured from the bar's template: 321 dialog units tall.
    const int h = DialogUnitsToPixels(119, 321).height() / 7 - 13;
    for (int row = 0; row < 5; ++row) {
        const int id = kOrder[row];
        auto* button = new CVykButton(false, this);
        button->setObjectName(QString::number(id));
        button->setGeometry(0, row * h, width, h);
        button->SetPressShift(2);
        button->m_bTransparent = true;
        button->m_bDrawFlatFocus = false;
        button->m_bMouseHandling = false;
        button->m_bDrawBorder = false;
        button->setFocusPolicy(Qt::NoFocus);
        // Stored before SetBitmap runs below, which calls through this pointer.
        m_buttons[id - kFirstId] = button;
        const int message = kMessages[id - kFirstId];
        // The callback and the number are captured by value, as both are gone from the stack when
        // a click comes.
        connect(button, &QAbstractButton::clicked, this, [sendPage, message] {
            if (sendPage)
                sendPage(message);
        });
        SetBitmap(id, m_bitmaps[id - kFirstId]);
    }
}

CVykButton* CVELMOToolBarDlg::Button(int id) const
{
    return (id >= kFirstId && id < kFirstId + 5) ? m_buttons[id - kFirstId] : nullptr;
}

int CVELMOToolBarDlg::BitmapOf(int id) const
{
    return (id >= kFirstId && id < kFirstId + 5) ? m_bitmaps[id - kFirstId] : 0;
}

// The id is not checked here, unlike in Button and BitmapOf; callers pass 4000 to 4004.
void CVELMOToolBarDlg::SetBitmap(int id, int bitmap)
{
    m_bitmaps[id - kFirstId] = bitmap;
    m_buttons[id - kFirstId]->SetBitmapImages(NavigationBitmap(bitmap), KeyOf(bitmap));
}

void CVELMOToolBarDlg::HighlightButton(int page)
{
    if (page < 0 || page > 4)
        return;
    // All four are set each time, which also clears the former highlight. Page 2 gives 190, 196,
    // 192, 193; page 0 leaves all four plain.
    SetBitmap(4001, page == 1 ? 195 : 190);
    SetBitmap(4002, page == 2 ? 196 : 191);
    SetBitmap(4003, page == 3 ? 197 : 192);
    SetBitmap(4004, page == 4 ? 198 : 193);
}

void CVELMOToolBarDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QLinearGradient gradient(0, 0, width(), 0);
    gradient.setColorAt(0, QColor(0xe6, 0xec, 0xf3));
    gradient.setColorAt(1, QColor(0xd2, 0xdb, 0xe6));
    painter.fillRect(rect(), gradient);
    painter.setPen(QColor(0xa7, 0xa7, 0xa7));
    painter.drawLine(width() - 1, 0, width() - 1, height());
}

} // namespace velmo::desktop
