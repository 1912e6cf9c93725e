#pragma once

#include <functional>

#include <QtCore/QObject>

// One filter for the whole program: Escape, Enter and Ctrl+Break press nothing and close
// nothing; Space presses no button, box, list or tab but is typed into text fields; Alt+F4
// hides the main window instead of closing anything. Message boxes keep their keys.
namespace velmo::desktop
{

class KeyFilter : public QObject
{
    Q_OBJECT

  public:
    // The program's one filter, installed on the application on first use.
    static KeyFilter& Program();

    // Alt+F4 hides the main window and closes the bubble; empty: Alt+F4 does nothing.
    void SetAltF4Handler(std::function<void()> onAltF4) { m_onAltF4 = std::move(onAltF4); }

    // A window with this property set keeps Enter (and Space on its buttons): the sign-in's
    // Login and the options sheet's Apply.
    static constexpr const char* kEnterAllowedProperty = "velmoEnterAllowed";

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KeyFilter() = default;

    std::function<void()> m_onAltF4;
};

} // namespace velmo::desktop
