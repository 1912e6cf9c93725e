#pragma once

#include <functional>

#include <QtCore/QObject>

// One filter for the whole program: Escape, Enter and Ctrl+Break press nothing and close
// nothing; Space presses no button, box, list or tab but is typed into text fields; Alt+F4
// hides the main window instead of closing anything.
namespace velmo::desktop
{

class KeyFilter : public QObject
{
    Q_OBJECT

  public:
    // onAltF4 hides the main window and closes the bubble.
    explicit KeyFilter(std::function<void()> onAltF4, QObject* parent = nullptr);

    // Enter presses Login in dialogs of this class name.
    static constexpr const char* kEnterAllowedProperty = "velmoEnterAllowed";

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    std::function<void()> m_onAltF4;
};

} // namespace velmo::desktop
