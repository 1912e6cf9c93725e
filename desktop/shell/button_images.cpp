/*
 * Makes grey and darkened copies of images by running each pixel through a keep test and a colour
 * map. The public makers differ only in which pixels they keep and which map they apply.
 */
#include "desktop/shell/button_images.h"

#include <functional>

namespace velmo::desktop
{

namespace
{

QImage MapPixels(const QImage& source, const std::function<bool(QRgb)>& keep,
                 const std::function<QRgb(QRgb)>& map)
{
    // This format lets a scan line be read as QRgb values, with colours not multiplied by alpha.
    QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (!keep(line[x]))
                line[x] = (line[x] & 0xff000000u) | (map(line[x]) & 0x00ffffffu);
        }
    }
    return image;
}

QRgb Grey(QRgb color)
{
    const int g = GreyLevel(color);
    return qRgb(g, g, g);
}

QRgb Dark(QRgb color)
{
    return DarkenColor(color, 0.25);
}

bool IsBlack(QRgb color)
{
    return (color & 0x00ffffffu) == 0;
}

} // namespace

QRgb DarkenColor(QRgb color, double factor)
{
    if (factor > 1.0)
        return color;
    // Truncates towards zero: at 0.25, 200 becomes 150 and 201 becomes 150 as well.
    const auto darken = [factor](int c) { return static_cast<int>(c - factor * c); };
    return qRgba(darken(qRed(color)), darken(qGreen(color)), darken(qBlue(color)), qAlpha(color));
}

int GreyLevel(QRgb color)
{
    return static_cast<int>(0.299 * qRed(color) + 0.587 * qGreen(color) + 0.114 * qBlue(color));
}

QImage MakeGreyBitmap(const QImage& bitmap, QRgb transparent)
{
    // Alpha is masked off on both sides, so a pixel matches the key by colour alone.
    const QRgb key = transparent & 0x00ffffffu;
    return MapPixels(
        bitmap, [key](QRgb c) { return (c & 0x00ffffffu) == key; }, Grey);
}

QImage MakeDarkBitmap(const QImage& bitmap, QRgb transparent)
{
    const QRgb key = transparent & 0x00ffffffu;
    return MapPixels(
        bitmap, [key](QRgb c) { return (c & 0x00ffffffu) == key; }, Dark);
}

QImage MakeGreyIcon(const QImage& icon)
{
    return MapPixels(icon, IsBlack, Grey);
}

QImage MakeDarkIcon(const QImage& icon)
{
    return MapPixels(icon, IsBlack, Dark);
}

} // namespace velmo::desktop
