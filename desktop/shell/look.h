#pragma once

#include <QtCore/QSize>
#include <QtGui/QFont>

class QApplication;

// The program's look: Fusion, one style sheet, DejaVu Sans in place of the old dialog font,
// and dialog units of 1.5 x 1.625 pixels (an 8-point dialog font at 96 dpi).
namespace velmo::desktop
{

inline constexpr double kDialogUnitX = 1.5;
inline constexpr double kDialogUnitY = 1.625;

// A size in dialog units as pixels.
QSize DialogUnitsToPixels(int width, int height);
// "Microsoft Sans Serif" at a pixel height.
QFont ProgramFont(int pixelHeight);
// Fusion style, the style sheet and the default font; also makes the artwork available.
void ApplyLook(QApplication& application);
// Makes the built-in artwork (":/velmo/...") available; safe to call more than once.
void InitShellResources();

} // namespace velmo::desktop
