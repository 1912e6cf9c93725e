#include "desktop/shell/key_filter.h"

#include <optional>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QWidget>

namespace velmo::desktop
{

namespace
{

constexpr const char* kRulesProperty = "velmoKeyRules";

// The rules of the nearest widget that has some, looking no further than the widget's window:
// a dialog keeps its own keys even when its parent filters them.
std::optional<unsigned> RulesOf(QObject* watched)
{
    for (QObject* o = watched; o != nullptr; o = o->parent()) {
        const QVariant rules = o->property(kRulesProperty);
        if (rules.isValid())
            return rules.toUInt();
        if (o->isWidgetType() && static_cast<QWidget*>(o)->isWindow())
            break;
    }
    return std::nullopt;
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

void KeyFilter::Apply(QWidget* widget, unsigned rules)
{
    Program();
    widget->setProperty(kRulesProperty, rules);
}

bool KeyFilter::eventFilter(QObject* watched, QEvent* event)
{
    // A key from the display reaches the top-level window first, which has no parent to ask;
    // it hands the key on to its focus widget, where the rules below apply.
    if (watched->isWindowType())
        return QObject::eventFilter(watched, event);
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const std::optional<unsigned> rules = RulesOf(watched);
    if (!rules)
        return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const bool ctrl = (key->modifiers() & Qt::ControlModifier) != 0;
    switch (key->key()) {
    case Qt::Key_F4:
        if ((key->modifiers() & Qt::AltModifier) == 0 || (*rules & kAltF4Hides) == 0)
            break;
        if (event->type() == QEvent::KeyPress && m_onAltF4)
            m_onAltF4();
        return true;
    case Qt::Key_Escape:
        return (*rules & kNoEscape) != 0;
    case Qt::Key_Cancel:
        return (*rules & kNoBreak) != 0;
    case Qt::Key_Pause:
        return ctrl && (*rules & kNoBreak) != 0;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return (*rules & kNoEnter) != 0;
    case Qt::Key_Space:
        return (*rules & kNoSpace) != 0 && PressesSomething(watched);
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace velmo::desktop
