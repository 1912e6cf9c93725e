/*
 * Paints the page's pictures from simple shapes into new transparent images, so no picture files
 * are needed. DrawStatusIcon chooses a frame, the shaded disc of BigButton or the rounded square
 * of SmallIcon, and that frame sets pen and brush before it hands the painter to the glyph drawing
 * the symbol. Nothing is cached, so each call paints anew.
 */
#include "desktop/pages/status_icons.h"

#include <functional>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace velmo::desktop
{

namespace
{

// CVELMOStatusDlg::Build centres the big picture with the same number written out, so the two have
// to change together.
constexpr int kBigSize = 112;
constexpr int kSmallSize = 40;

QImage Canvas(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QImage BigButton(const QColor& ring, const std::function<void(QPainter&, const QRectF&)>& glyph)
{
    QImage image = Canvas(kBigSize);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The disc runs from 4 to 108. Its ring is 5 wide and lies half outside the edge, reaching
    // 1.5, so the margin keeps it from being cut.
    const QRectF disc(4, 4, kBigSize - 8, kBigSize - 8);
    // The focal point lies up and to the left of the centre, which puts the light spot there.
    QRadialGradient fill(disc.center(), disc.width() / 2, disc.center() - QPointF(12, 16));
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(214, 216, 220));
    painter.setPen(QPen(ring, 5));
    painter.setBrush(fill);
    painter.drawEllipse(disc);
    painter.setPen(Qt::NoPen);
    painter.setBrush(ring);
    // The glyph gets the inner square from 34 to 78, 44 pixels wide.
    glyph(painter, disc.adjusted(30, 30, -30, -30));
    return image;
}

void Triangle(QPainter& painter, const QRectF& box)
{
    QPainterPath path;
    // The shape is moved right to look centred: in the 34 to 78 box it spans 40 to 82, so its tip
    // leaves the box by 4.
    path.moveTo(box.left() + 6, box.top());
    path.lineTo(box.right() + 4, box.center().y());
    path.lineTo(box.left() + 6, box.bottom());
    path.closeSubpath();
    painter.drawPath(path);
}

QImage SmallIcon(const QColor& colour, const std::function<void(QPainter&)>& glyph)
{
    QImage image = Canvas(kSmallSize);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawRoundedRect(QRectF(2, 2, kSmallSize - 4, kSmallSize - 4), 9, 9);
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    glyph(painter);
    return image;
}

} // namespace

QImage DrawStatusIcon(StatusIcon icon)
{
    switch (icon) {
    case StatusIcon::StartHover:
        return BigButton(QColor(250, 131, 58), Triangle);
    case StatusIcon::StartNormal:
        return BigButton(QColor(70, 120, 180), Triangle);
    case StatusIcon::Pause:
        return BigButton(QColor(70, 120, 180), [](QPainter& painter, const QRectF& box) {
            // The bars cover 38 to 50 and 62 to 74, with a gap as wide as a bar.
            painter.drawRect(QRectF(box.left() + 4, box.top(), 12, box.height()));
            painter.drawRect(QRectF(box.right() - 16, box.top(), 12, box.height()));
        });
    case StatusIcon::Busy:
        return BigButton(QColor(150, 150, 150), [](QPainter& painter, const QRectF& box) {
            // Three dots of radius 6 with their centres at 38, 56 and 74.
            for (int i = 0; i < 3; ++i)
                painter.drawEllipse(
                    QPointF(box.left() + 4 + i * (box.width() - 8) / 2, box.center().y()), 6, 6);
        });
    case StatusIcon::Backup:
        return SmallIcon(QColor(70, 120, 180), [](QPainter& p) {
            p.drawLine(20, 30, 20, 11);
            p.drawLine(12, 18, 20, 10);
            p.drawLine(28, 18, 20, 10);
        });
    case StatusIcon::Restore:
        return SmallIcon(QColor(72, 150, 96), [](QPainter& p) {
            p.drawLine(20, 10, 20, 29);
            p.drawLine(12, 22, 20, 30);
            p.drawLine(28, 22, 20, 30);
        });
    case StatusIcon::Options:
        return SmallIcon(QColor(110, 110, 120), [](QPainter& p) {
            p.drawEllipse(QPointF(20, 20), 7, 7);
            for (int i = 0; i < 8; ++i) {
                // Each tooth starts from the untouched transform; without save and restore the
                // turns would add up and the teeth would be unevenly placed.
                p.save();
                p.translate(20, 20);
                p.rotate(i * 45);
                p.drawLine(0, -9, 0, -12);
                p.restore();
            }
        });
    case StatusIcon::History:
        return SmallIcon(QColor(160, 110, 60), [](QPainter& p) {
            p.drawEllipse(QPointF(20, 20), 11, 11);
            p.drawLine(20, 20, 20, 13);
            p.drawLine(20, 20, 25, 23);
        });
    case StatusIcon::About:
        return SmallIcon(QColor(90, 90, 160), [](QPainter& p) {
            p.drawLine(20, 18, 20, 29);
            p.drawPoint(20, 12);
        });
    case StatusIcon::Support:
        return SmallIcon(QColor(170, 70, 70), [](QPainter& p) {
            // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
            // This is the upper half, and the next arc adds the lower right quarter, which leaves
            // the hook open on the left.
            p.drawArc(QRectF(13, 9, 14, 12), 0, 180 * 16);
            p.drawArc(QRectF(13, 9, 14, 12), -90 * 16, 90 * 16);
            p.drawLine(20, 21, 20, 24);
            p.drawPoint(20, 30);
        });
    }
    // A value outside the enumeration gives a null image.
    return {};
}

} // namespace velmo::desktop
