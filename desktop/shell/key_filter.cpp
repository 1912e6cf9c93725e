#include "desktop/shell/key_filter.h"

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QWidget>

namespace velmo::desktop
{

namespace
{

// A widget or one of its windows asks for Enter (and Space) to keep their meaning.
bool EnterAllowed(QObject* watched)
{
    for (QObject* o = watched; o != nullptr; o = o->parent()) {
        if (o->property(KeyFilter::kEnterAllowedProperty).toBool())
            return true;
    }
    return false;
}

// Message boxes are not among the filtered windows: their keys answer them as usual.
bool InMessageBox(QObject* watched)
{
    for (QObject* o = watched; o != nullptr; o = o->parent()) {
        if (qobject_cast<QMessageBox*>(o) != nullptr)
            return true;
    }
    return false;
}

bool PressesSomething(QObject* watched)
{
    return qobject_cast<QAbstractButton*>(watched) != nullptr ||
           qobject_cast<QAbstractItemView*>(watched) != nullptr ||
           qobject_cast<QTabBar*>(watched) != nullptr;
}

} // namespace

KeyFilter& KeyFilter::Program()
{
    static KeyFilter* filter = [] {
        auto* created = new KeyFilter;
        created->setParent(QCoreApplication::instance());
        QCoreApplication::instance()->installEventFilter(created);
        return created;
    }();
    return *filter;
}

bool KeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    // A key from the display reaches the top-level window first, which has no parent to ask;
    // it hands the key on to its focus widget, where the rules below apply.
    if (watched->isWindowType())
        return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const bool press = event->type() == QEvent::KeyPress;
        if (key->key() == Qt::Key_F4 && (key->modifiers() & Qt::AltModifier)) {
            if (press && m_onAltF4)
                m_onAltF4();
            return true;
        }
        if (InMessageBox(watched))
            return QObject::eventFilter(watched, event);
        switch (key->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Cancel:
            return true;
        case Qt::Key_Pause:
            return (key->modifiers() & Qt::ControlModifier) != 0;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return !EnterAllowed(watched);
        case Qt::Key_Space:
            return PressesSomething(watched) && !EnterAllowed(watched);
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmo::desktop
