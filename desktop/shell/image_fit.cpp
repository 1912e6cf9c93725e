/*
 * Scales an image's size to a target while keeping its proportions. Util_GetImageFitRect reads the
 * size from the file and leaves the arithmetic to Util_FitImageRect.
 */
#include "desktop/shell/image_fit.h"

#include <QtGui/QImageReader>

namespace velmo::desktop
{

QRect Util_FitImageRect(int w, int h, const QRect& target)
{
    // Rectangles here run from left to right (exclusive), as the drawing code counts them.
    const int left = target.left();
    const int top = target.top();
    const int right = left + target.width();
    const int bottom = top + target.height();
    const int W = target.width();
    const int H = target.height();
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0)
        return QRect();
    if (static_cast<double>(W) / H < static_cast<double>(w) / h) {
        // The image is wider than the target, so the width decides: 400 x 100 in a 100 x 100
        // target at 0, 0 gives d = 25 and fitTop = 50 - 12 = 38.
        const int d = static_cast<int>(h * (static_cast<double>(W) / w));
        const int fitTop = (top + bottom) / 2 - d / 2;
        return QRect(left, fitTop, W, d);
    }
    const int d = static_cast<int>(w * (static_cast<double>(H) / h));
    const int fitLeft = (left + right) / 2 - d / 2;
    return QRect(fitLeft, top, d, H);
}

QRectF Util_GetImageFitRect(const QString& imagePath, const QRect& target)
{
    // An unreadable file gives an invalid size, -1 by -1, which ends in the empty rectangle.
    const QSize size = QImageReader(imagePath).size();
    return QRectF(Util_FitImageRect(size.width(), size.height(), target));
}

} // namespace velmo::desktop
