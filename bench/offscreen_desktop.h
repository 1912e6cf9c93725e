#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

// The desktop benchmarks draw offscreen unless a display is named, with the build's language
// file and artwork.
inline void UseOffscreenDesktop()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("VELMO_PROGRAM_DIR"))
        qputenv("VELMO_PROGRAM_DIR", VELMO_SHELL_BINARY_DIR);
}
