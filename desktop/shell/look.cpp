/*
 * Sets up the program's appearance at start-up. ApplyLook first makes the artwork available, then
 * sets style, style sheet, font and icon on the application object.
 */
#include "desktop/shell/look.h"

#include <cmath>

#include <QtGui/QIcon>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>

// Kept outside the namespace because Q_INIT_RESOURCE declares a function that must resolve at
// global scope.
static void InitArtworkResource()
{
    Q_INIT_RESOURCE(artwork);
}

namespace velmo::desktop
{

namespace
{

constexpr char kStyleSheet[] = R"(
QDialog { background-color: #f3f5f8; }
QPushButton { min-width: 75px; min-height: 23px; }
)";

} // namespace

QSize DialogUnitsToPixels(int width, int height)
{
    // Rounds halves away from zero: 531 x 304 units give 796.5 x 494, so 797 x 494 pixels.
    return QSize(static_cast<int>(std::lround(width * kDialogUnitX)),
                 static_cast<int>(std::lround(height * kDialogUnitY)));
}

QFont ProgramFont(int pixelHeight)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelHeight);
    return font;
}

void InitShellResources()
{
    // The static's initializer runs once, so later calls do nothing.
    static const bool done = [] {
        InitArtworkResource();
        return true;
    }();
    (void)done;
}

void ApplyLook(QApplication& application)
{
    InitShellResources();
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    application.setStyleSheet(QString::fromLatin1(kStyleSheet));
    application.setFont(ProgramFont(11));
    // The icon of every window and of the tray.
    application.setWindowIcon(QIcon(QStringLiteral(":/velmo/velmo.png")));
}

} // namespace velmo::desktop
