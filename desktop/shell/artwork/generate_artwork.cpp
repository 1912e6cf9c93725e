// Draws the program's pictures at build time: the exit notice and welcome backgrounds, the
// program icon, the busy animation as a strip of frames, the logo, the arrow and the About
// picture.
#include <cmath>

#include <QtCore/QDir>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace
{

// Alpha is left at 255 here; BusyStrip lowers it only on its own copy of the colour.
const QColor kBlue(24, 84, 148);
const QColor kLightBlue(66, 139, 202);
const QColor kOrange(239, 132, 0);

// A QImage made from a size alone starts with undefined pixels, so the transparent fill is what
// keeps noise out of the areas a picture leaves undrawn.
QImage Canvas(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Each coordinate is a fraction of the box, so one drawing serves a 36-pixel corner mark and a
// large banner alike. It leaves antialiasing switched on in the caller's painter.
void DrawMark(QPainter& p, const QRectF& box)
{
    // A cloud with an upward arrow: the backup mark.
    p.setRenderHint(QPainter::Antialiasing);
    const double w = box.width(), h = box.height();
    QPainterPath cloud;
    cloud.addEllipse(box.left() + w * 0.05, box.top() + h * 0.40, w * 0.40, h * 0.40);
    cloud.addEllipse(box.left() + w * 0.25, box.top() + h * 0.18, w * 0.50, h * 0.55);
    cloud.addEllipse(box.left() + w * 0.55, box.top() + h * 0.38, w * 0.40, h * 0.42);
    cloud.addRect(box.left() + w * 0.25, box.top() + h * 0.55, w * 0.5, h * 0.25);
    // The three ellipses and the rectangle overlap. The default odd-even rule would punch holes
    // where two of them meet; winding fill joins them, and simplified() then merges the shapes
    // into one outline.
    cloud.setFillRule(Qt::WindingFill);
    p.fillPath(cloud.simplified(), Qt::white);
    QPainterPath arrow;
    const double cx = box.left() + w * 0.5;
    // The outline runs from the tip down the right side and back up the left. The head reaches
    // 0.16 of the width to each side of cx, the shaft 0.06.
    arrow.moveTo(cx, box.top() + h * 0.30);
    arrow.lineTo(cx + w * 0.16, box.top() + h * 0.52);
    arrow.lineTo(cx + w * 0.06, box.top() + h * 0.52);
    arrow.lineTo(cx + w * 0.06, box.top() + h * 0.72);
    arrow.lineTo(cx - w * 0.06, box.top() + h * 0.72);
    arrow.lineTo(cx - w * 0.06, box.top() + h * 0.52);
    arrow.lineTo(cx - w * 0.16, box.top() + h * 0.52);
    arrow.closeSubpath();
    p.fillPath(arrow, kOrange);
}

void Background(QPainter& p, const QRect& r)
{
    // QRect::bottomLeft() lies on the last row, so in a banner 120 high the darker blue is reached
    // at row 119.
    QLinearGradient gradient(r.topLeft(), r.bottomLeft());
    gradient.setColorAt(0, kLightBlue);
    gradient.setColorAt(1, kBlue);
    p.fillRect(r, gradient);
}

// A background with the mark; with a name, the mark stands left of it, both centred.
QImage Banner(int w, int h, bool withName)
{
    QImage image = Canvas(w, h);
    QPainter p(&image);
    Background(p, image.rect());
    if (!withName) {
        // Fixed pixels, not fractions: without a name the mark keeps its size and corner whatever
        // w and h are.
        DrawMark(p, QRectF(8, 6, 36, 36));
        return image;
    }
    const QString name = QStringLiteral("Velmo Online Backup");
    const double mark = h * 0.5;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setBold(true);
    int pixels = static_cast<int>(h * 0.22);
    // Shrinks the font a pixel at a time until mark, name and 24 spare pixels fit in 92% of the
    // width. For 240 by 60 it starts at 13 pixels with a mark of 30, so the name may take up to
    // 166 pixels. The floor stops the loop at a size of 7, even if the name is still too wide.
    do {
        font.setPixelSize(pixels--);
    } while (pixels > 6 && QFontMetrics(font).horizontalAdvance(name) + mark + 24 > w * 0.92);
    const double textWidth = QFontMetrics(font).horizontalAdvance(name);
    // Mark, gap of 12 and name are centred as one group, using the width measured at the final
    // font size.
    const double left = (w - (mark + 12 + textWidth)) / 2;
    DrawMark(p, QRectF(left, (h - mark) / 2, mark, mark));
    p.setFont(font);
    p.setPen(Qt::white);
    // The rectangle spans the full height, so the name is centred on the same middle line as the
    // mark.
    p.drawText(QRectF(left + mark + 12, 0, textWidth + 4, h), Qt::AlignVCenter | Qt::AlignLeft,
               name);
    return image;
}

QImage Icon(int size)
{
    QImage image = Canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(kBlue);
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.2, size * 0.2);
    // With size 64 the mark is 53.76 wide and starts 5.12 in from each edge, clear of the rounded
    // corners.
    DrawMark(p, QRectF(size * 0.08, size * 0.08, size * 0.84, size * 0.84));
    return image;
}

// Twelve frames of a ring of dots, one frame after another from left to right.
QImage BusyStrip(int size, int frames)
{
    // The frame count is also the number of dots, so each frame moves the bright dot on by one and
    // the last leads back to the first. With 32 and 12 the strip is 384 by 32.
    QImage image = Canvas(size * frames, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int f = 0; f < frames; ++f) {
        for (int d = 0; d < frames; ++d) {
            const double angle = 2 * M_PI * d / frames;
            // Counts the frames since dot d was the brightest. Adding frames keeps the left side
            // of % from going negative: f 0 and d 11 of 12 give 1.
            const int age = (f - d + frames) % frames;
            QColor c = kLightBlue;
            // Multiplies before dividing to keep precision in integers. Of 12 dots the newest has
            // alpha 255 and the oldest, age 11, has 255 - 183 = 72.
            c.setAlpha(255 - age * 200 / frames);
            p.setBrush(c);
            const double r = size * 0.38;
            // Ring radius 0.38 plus dot radius 0.07 makes 0.45 of the size, under half, so no dot
            // spills into the next frame. As y grows downwards, the ring turns clockwise.
            p.drawEllipse(QPointF(f * size + size / 2.0 + r * std::cos(angle),
                                  size / 2.0 + r * std::sin(angle)),
                          size * 0.07, size * 0.07);
        }
    }
    return image;
}

QImage Arrow(int w, int h)
{
    QImage image = Canvas(w, h);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // At 24 by 16 the shaft runs from y 5.6 to 10.4 and the head starts at x 14.4.
    path.moveTo(0, h * 0.35);
    path.lineTo(w * 0.6, h * 0.35);
    path.lineTo(w * 0.6, 0);
    path.lineTo(w, h * 0.5);
    path.lineTo(w * 0.6, h);
    path.lineTo(w * 0.6, h * 0.65);
    path.lineTo(0, h * 0.65);
    path.closeSubpath();
    p.fillPath(path, kOrange);
    return image;
}

// The restore choices' glyph: a white arrow on a green disc.
QImage Glyph(int size)
{
    QImage image = Canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3C, 0x9A, 0x3C));
    // The one-pixel margin keeps the disc's smoothed edge inside the image.
    p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    QPainterPath arrow;
    const double s = size;
    arrow.moveTo(s * 0.25, s * 0.42);
    arrow.lineTo(s * 0.52, s * 0.42);
    arrow.lineTo(s * 0.52, s * 0.26);
    arrow.lineTo(s * 0.78, s * 0.5);
    arrow.lineTo(s * 0.52, s * 0.74);
    arrow.lineTo(s * 0.52, s * 0.58);
    arrow.lineTo(s * 0.25, s * 0.58);
    arrow.closeSubpath();
    p.fillPath(arrow, Qt::white);
    return image;
}

} // namespace

int main(int argc, char** argv)
{
    // Must exist before Banner measures text, since fonts need the application object. It also
    // removes the Qt options it knows from argv, so the count is checked afterwards.
    QGuiApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // Creates the output directory too, being the parent of res. The result isn't tested here: a
    // directory that couldn't be made shows up as failed saves.
    QDir().mkpath(out.filePath(QStringLiteral("res")));
    // With &= instead of && the remaining pictures are still drawn after one save fails; the exit
    // code then is 1, against 2 for a missing argument.
    bool ok = Banner(347, 120, false).save(out.filePath(QStringLiteral("exit_notice.png")));
    ok &= Banner(599, 242, true).save(out.filePath(QStringLiteral("welcome.png")));
    ok &= Icon(64).save(out.filePath(QStringLiteral("velmo.png")));
    ok &= BusyStrip(32, 12).save(out.filePath(QStringLiteral("busy_strip.png")));
    ok &= Glyph(32).save(out.filePath(QStringLiteral("glyph.png")));
    ok &= Banner(240, 60, true).save(out.filePath(QStringLiteral("res/VelmoLOGO_new.png")));
    ok &= Arrow(24, 16).save(out.filePath(QStringLiteral("res/arrow.png")));
    // Background has covered the whole canvas, so dropping the alpha channel for the bitmap loses
    // nothing.
    ok &= Banner(300, 160, true)
              .convertToFormat(QImage::Format_RGB32)
              .save(out.filePath(QStringLiteral("res/ABOUT.bmp")), "BMP");
    return ok ? 0 : 1;
}
