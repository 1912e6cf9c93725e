/*
 * Builds five parentless widgets up front, each a centred caption on a pale background, and hands
 * them out by index 0 to 4, with null for an index outside that range. This object keeps the
 * pointers and deletes the widgets itself. SaveBackupChanges runs the switch callback, if one is
 * set, before it returns.
 */
#include "desktop/pages/placeholder_pages.h"

#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

namespace velmo::desktop
{

PlaceholderPages::PlaceholderPages()
{
    static const char* const kNames[] = {"Status", "Backup Sets", "Restore", "Options", "History"};
    for (int page = 0; page < 5; ++page) {
        auto* widget = new QWidget;
        widget->setObjectName(QStringLiteral("page%1").arg(page));
        auto* label = new QLabel(QString::fromLatin1(kNames[page]), widget);
        label->setAlignment(Qt::AlignCenter);
        QFont font = label->font();
        font.setPixelSize(20);
        label->setFont(font);
        label->setStyleSheet(QStringLiteral("color:#7a8899"));
        auto* layout = new QVBoxLayout(widget);
        layout->addWidget(label);
        // Without this a child widget does not paint its palette's Window colour, so the
        // background set below would not show.
        widget->setAutoFillBackground(true);
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, QColor(0xfa, 0xfb, 0xfc));
        widget->setPalette(palette);
        m_pages[page] = widget;
    }
}

PlaceholderPages::~PlaceholderPages()
{
    for (QWidget* page : m_pages)
        delete page;
}

QWidget* PlaceholderPages::Page(int page)
{
    return (page >= 0 && page < 5) ? m_pages[page] : nullptr;
}

void PlaceholderPages::SaveBackupChanges(int pageRequest)
{
    // Nothing to save: the requested page follows at once, as after a finished save.
    if (switchAfterSave)
        switchAfterSave(pageRequest);
}

} // namespace velmo::desktop
