#pragma once

#include <QtCore/QRect>
#include <QtCore/QRectF>
#include <QtCore/QString>

namespace velmo::desktop
{

// The largest rectangle of the image's proportions inside target, centred on its long side.
// An empty image or target gives an empty rectangle.
QRect Util_FitImageRect(int imageWidth, int imageHeight, const QRect& target);
// The same for an image file (its size read from the file; empty when it cannot be read).
QRectF Util_GetImageFitRect(const QString& imagePath, const QRect& target);

} // namespace velmo::desktop
