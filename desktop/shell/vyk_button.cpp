/*
 * Draws two kinds of push button by hand on top of QAbstractButton, which supplies the pressed
 * state and the clicked signal. In the first, mouse, focus and window events do little more than
 * keep the hover flag right and ask for a repaint; paintEvent then derives the look from that flag
 * and the pressed, focused and enabled states. Its setters likewise store values for the next
 * paint, and a click can open a link. The second button shows rich text and leaves hover tracking
 * to Qt.
 */
#include "desktop/shell/vyk_button.h"

#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtGui/QTextDocument>
#include <QtWidgets/QApplication>

#include "desktop/shell/button_images.h"
#include "desktop/shell/dbus_conversions.h"
#include "desktop/shell/look.h"
#include "desktop/shell/seams.h"

namespace velmo::desktop
{

CVykButton::CVykButton(bool round, QWidget* parent) : QAbstractButton(parent), m_bRound(round)
{
    const QPalette palette = QApplication::palette();
    const QColor face = palette.color(QPalette::Button);
    const QColor text = palette.color(QPalette::ButtonText);
    // All three states start with the same colours, so the button does not change colour on hover
    // or focus until others are set.
    m_colors = {face, text, face, text, face, text};
    setMouseTracking(true);
    // clicked also comes from the keyboard, so the link opens without a mouse too.
    connect(this, &QAbstractButton::clicked, this, &CVykButton::OpenLink);
}

int CVykButton::SetIcon(const QImage& in, const QImage& out, int outKind)
{
    // Both pictures go first, so a null |in| removes the image and a new one never pairs with the
    // old idle picture.
    m_in = QPixmap();
    m_out = QPixmap();
    if (in.isNull()) {
        update();
        return 0;
    }
    m_in = QPixmap::fromImage(in);
    // A derived kind wins over |out|, which is then ignored. With neither, m_out stays null and
    // CurrentImage shows m_in in every state.
    if (outKind == kOutDark)
        m_out = QPixmap::fromImage(MakeDarkIcon(in));
    else if (outKind == kOutGrey)
        m_out = QPixmap::fromImage(MakeGreyIcon(in));
    else if (!out.isNull())
        m_out = QPixmap::fromImage(out);
    update();
    return 0;
}

int CVykButton::SetBitmapImages(const QImage& in, QRgb transparent, const QImage& out, int outKind)
{
    m_in = QPixmap();
    m_out = QPixmap();
    if (in.isNull()) {
        update();
        return 0;
    }
    // The transparent colour shows the parent through the button.
    const auto masked = [transparent](const QImage& image) {
        QPixmap pixmap = QPixmap::fromImage(image);
        // Pixels that match the colour exactly become transparent. A darkened or greyed picture
        // goes through here as well, so the colour has to survive that step for its mask to match.
        pixmap.setMask(pixmap.createMaskFromColor(QColor(transparent), Qt::MaskInColor));
        return pixmap;
    };
    m_in = masked(in);
    if (outKind == kOutDark)
        m_out = masked(MakeDarkBitmap(in, transparent));
    else if (outKind == kOutGrey)
        m_out = masked(MakeGreyBitmap(in, transparent));
    else if (!out.isNull())
        m_out = masked(out);
    update();
    return 0;
}

int CVykButton::SetPressShift(int style, bool redraw)
{
    switch (style) {
    case 0:
        m_pressShift = {1, 1};
        break;
    case 1:
        m_pressShift = {0, 2};
        break;
    case 2:
        m_pressShift = {0, 0};
        break;
    default:
        // An unknown style keeps the earlier shift and asks for no repaint.
        return 6;
    }
    if (redraw)
        update();
    return 0;
}

int CVykButton::SetDefaultCursor()
{
    setCursor(Qt::PointingHandCursor);
    return 0;
}

void CVykButton::SetButtonFont(const QString& face, int pixelHeight, int weight, bool italic,
                               bool underline)
{
    // Without a face name the program's font is used in bold, and the height, weight and italic
    // arguments are ignored; underline applies either way.
    QFont font = face.isEmpty() ? ProgramFont(14) : QFont(face);
    if (face.isEmpty()) {
        font.setBold(true);
    } else {
        font.setPixelSize(pixelHeight);
        // Out-of-range weights are clamped: 0 becomes 100 and 1000 becomes 900.
        font.setWeight(static_cast<QFont::Weight>(qBound(100, weight, 900)));
        font.setItalic(italic);
    }
    font.setUnderline(underline);
    setFont(font);
}

void CVykButton::SetTipText(const QString& text)
{
    setToolTip(text);
}

void CVykButton::SetLinkAddress(const std::u16string& address, UrlOpener* opener)
{
    m_linkAddress = ToQString(address);
    // The opener is not owned and must stay valid for as long as clicks can arrive.
    m_opener = opener;
}

void CVykButton::OpenLink()
{
    setFocus();
    if (!m_linkAddress.isEmpty() && m_opener != nullptr)
        m_opener->Open(FromQString(m_linkAddress));
}

const QPixmap& CVykButton::CurrentImage() const
{
    // The second picture is for the idle button; pressing or hovering brings back the first. The
    // result may be a null pixmap, which paintEvent checks for.
    if (!isDown() && !m_bHover && !m_out.isNull())
        return m_out;
    return m_in;
}

QRect CVykButton::ImageRect() const
{
    const QPixmap& image = CurrentImage();
    // Layout works in logical pixels: a 40 x 40 pixmap with a device pixel ratio of 2 takes up 20
    // x 20.
    const QSize size = image.deviceIndependentSize().toSize();
    const QRect r = rect();
    QRect placed(QPoint(0, 0), size);
    placed.moveCenter(r.center());
    if (!text().isEmpty()) {
        // Alignment 0 sets the image at the left and keeps it centred vertically; other values set
        // it at the top and keep it centred across. Without a caption it stays in the middle.
        if (m_nAlign == 0)
            placed.moveLeft(r.left() + m_imageOrigin.x());
        else
            placed.moveTop(m_imageOrigin.y());
    }
    if (isDown())
        placed.translate(m_pressShift);
    return placed;
}

void CVykButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const bool pressed = isDown();
    const bool focused = hasFocus();
    const bool disabled = !isEnabled();
    QRect r = rect();

    // Face: a transparent button lets the parent show through.
    if (!m_bTransparent) {
        if (!m_bFlat && (focused || m_bDefault)) {
            painter.setPen(Qt::black);
            painter.drawRect(r.adjusted(0, 0, -1, -1));
            // The face and frame move inside the black outline: in an 80 x 24 button they get 78 x
            // 22.
            r.adjust(1, 1, -1, -1);
        }
        // Hover and press win over focus, and the caption's colour below follows the same order.
        const QColor back = (m_bHover || pressed) ? m_colors.backHot
                            : focused             ? m_colors.backFocus
                                                  : m_colors.backNormal;
        painter.fillRect(r, back);
    }

    // Frame.
    if (m_bDrawBorder) {
        const QPalette& pal = palette();
        const QColor light = pal.color(QPalette::Light), shadow = pal.color(QPalette::Mid);
        const QRect f = r.adjusted(0, 0, -1, -1);
        const auto bevel = [&](const QColor& topLeft, const QColor& bottomRight) {
            painter.setPen(topLeft);
            painter.drawLine(f.bottomLeft(), f.topLeft());
            painter.drawLine(f.topLeft(), f.topRight());
            painter.setPen(bottomRight);
            painter.drawLine(f.bottomLeft(), f.bottomRight());
            painter.drawLine(f.bottomRight(), f.topRight());
        };
        // A pressed flat button looks sunken and a pressed ordinary one gets a plain outline. At
        // rest the ordinary one is raised, while a flat one has a frame just under the mouse.
        if (pressed && m_bFlat)
            bevel(shadow, light);
        else if (pressed) {
            painter.setPen(shadow);
            painter.drawRect(f);
        } else if (!m_bFlat)
            bevel(light, pal.color(QPalette::Dark));
        else if (m_bHover)
            bevel(light, shadow);
    }

    // Image.
    QRect caption = rect();
    const QPixmap& image = CurrentImage();
    if (!image.isNull()) {
        const QRect place = ImageRect();
        if (!text().isEmpty()) {
            // The caption gives way to the image: with an origin of 4 and an image 16 wide, its
            // left edge moves to 20.
            if (m_nAlign == 0)
                caption.setLeft(caption.left() + m_imageOrigin.x() + place.width());
            else
                caption.setTop(caption.top() + place.height());
        }
        if (disabled && m_bShowDisabledBitmap) {
            painter.setOpacity(0.4);
            painter.drawPixmap(place, image);
            // Opacity stays with the painter, so without this the caption would be faint as well.
            painter.setOpacity(1.0);
        } else if (text().isEmpty() && m_bFlat) {
            // The pixmap is stretched over the whole button, and the press shift in ImageRect
            // plays no part.
            painter.drawPixmap(rect(), image); // a bitmap button is its bitmap
        } else {
            painter.drawPixmap(place, image);
        }
    }

    // Caption.
    if (!text().isEmpty()) {
        // The same shift as in ImageRect, so image and caption move together.
        if (pressed)
            caption.translate(m_pressShift);
        painter.setFont(font());
        const int flags = m_captionFlags;
        if (disabled) {
            painter.setPen(palette().color(QPalette::Light));
            // The light copy one pixel down and to the right goes first, so the darker text lies
            // over it and looks engraved.
            painter.drawText(caption.translated(1, 1), flags, text());
            painter.setPen(palette().color(QPalette::Mid));
            painter.drawText(caption, flags, text());
        } else {
            const bool hot = m_bHover || pressed;
            painter.setPen(hot       ? m_colors.textHot
                           : focused ? m_colors.textFocus
                                     : m_colors.textNormal);
            painter.drawText(caption, flags, text());
        }
    }

    if (focused && (!m_bFlat || m_bDrawFlatFocus)) {
        painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(3, 3, -4, -4));
    }
}

void CVykButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    // Hover is tracked for flat buttons alone; an ordinary button does not light up under the
    // mouse.
    if (!m_bMouseHandling || !m_bFlat)
        return;
    // In an inactive window the button stays unlit unless m_bAlwaysTrack is set.
    if (m_bAlwaysTrack || isActiveWindow()) {
        m_bHover = true;
        update();
    }
}

void CVykButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    if (m_bMouseHandling)
        ClearHover();
}

void CVykButton::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    // This happens even with the mouse still over the button; the next enterEvent lights it again.
    ClearHover();
}

void CVykButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::EnabledChange && !isEnabled()) {
        ClearHover();
        // The focus moves on to the next control, as a disabled button cannot keep it.
        if (hasFocus())
            focusNextChild();
    }
    // Matches the window test in enterEvent, so a button does not stay lit when its window goes to
    // the back.
    if (event->type() == QEvent::ActivationChange && !isActiveWindow())
        ClearHover();
}

void CVykButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    // The mask depends on the size, so it is rebuilt on every resize. It limits the mouse as well
    // as the painting: clicks in the corners miss the button.
    if (m_bRound)
        setMask(QRegion(rect(), QRegion::Ellipse));
}

// The release that follows emits clicked again, so a double click runs OpenLink twice.
void CVykButton::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A double click acts as a second click.
    mousePressEvent(event);
}

void CVykButton::ClearHover()
{
    // Repaints just when the flag really changes, so callers may call this freely.
    if (m_bHover && m_bFlat) {
        m_bHover = false;
        update();
    }
}

CVELMOButton::CVELMOButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover); // repainted as the mouse comes and goes
}

void CVELMOButton::SetMarkup(const QString& html)
{
    m_html = html;
    update();
}

void CVELMOButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    // Flat until the mouse is over it or it is pressed or focused: then it reads as a button.
    if (underMouse() || isDown() || hasFocus()) {
        // The frame is one pixel smaller because drawRect's outline reaches one pixel further, to
        // the button's right and bottom edges.
        const QRect frame = rect().adjusted(0, 0, -1, -1);
        painter.fillRect(frame, isDown() ? QColor(0xCC, 0xE4, 0xF7) : QColor(0xE5, 0xF1, 0xFB));
        painter.setPen(QColor(0x3C, 0x7F, 0xB1));
        painter.drawRect(frame);
    }
    // Built anew for each paint, so a changed font, width or markup needs no cache to be reset.
    QTextDocument document;
    document.setDefaultFont(font());
    document.setHtml(m_html);
    // The width must be set before the size is read, because wrapping decides the height.
    document.setTextWidth(width());
    const QSizeF size = document.size();
    // Centres the text vertically: 28 high in a button of 40, it starts at 6. Text taller than the
    // button gets a negative offset and is cut equally at top and bottom.
    painter.translate(0, (height() - size.height()) / 2);
    document.drawContents(&painter);
}

} // namespace velmo::desktop
