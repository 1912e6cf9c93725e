#pragma once

#include <functional>

#include <QtCore/QObject>

class QWidget;

// One filter for the whole program, which acts only on the windows and widgets given rules:
// the main window with its bars and pages, and the few dialogs that neutralise keys of their
// own. Everywhere else (message boxes, the first-run box, the folder picker, menus) keys keep
// their usual meaning.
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

    // The keys a widget neutralises, for itself and the widgets inside it in the same window;
    // the nearest widget with rules decides. A window without rules filters nothing.
    enum Rule : unsigned {
        // Escape closes nothing.
        kNoEscape = 1u << 0,
        // Ctrl+Break cancels nothing.
        kNoBreak = 1u << 1,
        // Enter presses no default button.
        kNoEnter = 1u << 2,
        // Space presses no button, box, list or tab; text fields still type it.
        kNoSpace = 1u << 3,
        // Alt+F4 hides the main window instead of closing anything.
        kAltF4Hides = 1u << 4,
        kAll = kNoEscape | kNoBreak | kNoEnter | kNoSpace | kAltF4Hides,
    };
    // Installs the filter too.
    static void Apply(QWidget* widget, unsigned rules);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    KeyFilter() = default;

    std::function<void()> m_onAltF4;
};

} // namespace velmo::desktop
