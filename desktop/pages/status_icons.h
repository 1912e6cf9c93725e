#pragma once

#include <QtGui/QImage>

// The status page's pictures, drawn at run time: the big button's start, pause and busy looks
// and the six page buttons' icons.
namespace velmo::desktop
{

enum class StatusIcon {
    StartHover,
    StartNormal,
    Pause,
    Busy,
    Backup,
    Restore,
    Options,
    History,
    About,
    Support,
};

QImage DrawStatusIcon(StatusIcon icon);

} // namespace velmo::desktop
