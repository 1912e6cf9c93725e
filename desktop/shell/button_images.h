#pragma once

#include <QtGui/QColor>
#include <QtGui/QImage>

// Grey and darker copies of a button's images. Bitmaps keep their transparent colour; icons
// keep black pixels and their alpha (the old icon mask).
namespace velmo::desktop
{

// Each channel less a quarter of itself, truncated; a factor above 1 leaves the colour alone.
QRgb DarkenColor(QRgb color, double factor);
// 0.299 R + 0.587 G + 0.114 B, truncated.
int GreyLevel(QRgb color);

QImage MakeGreyBitmap(const QImage& bitmap, QRgb transparent);
QImage MakeDarkBitmap(const QImage& bitmap, QRgb transparent);
QImage MakeGreyIcon(const QImage& icon);
QImage MakeDarkIcon(const QImage& icon);

} // namespace velmo::desktop
