/*
 * Keeps the tray's state in public fields, so a test can read what was set, script the menu
 * choices and send clicks to the registered handler.
 */
#pragma once

#include <deque>
#include <vector>

#include "desktop/shell/seams.h"

namespace velmo::desktop
{

// A tray for tests: remembers its menus and answers them from a script.
class FakeTrayIcon : public TrayIcon
{
  public:
    bool Available() const override { return available; }
    void Show() override { shown = true; }
    void Hide() override { shown = false; }
    void SetToolTip(const std::u16string& text) override { toolTip = text; }
    void ShowBalloon(const std::u16string&, const std::u16string&) override {}
    void SetClickHandler(std::function<void(TrayClick)> h) override { handler = std::move(h); }
    // The menu is recorded even when no answer is left: answers 5 and 7 make three calls return 5,
    // 7 and 0.
    int PopupMenu(const std::vector<TrayMenuItem>& items) override
    {
        menus.push_back(items);
        if (menuAnswers.empty())
            return 0;
        const int answer = menuAnswers.front();
        menuAnswers.pop_front();
        return answer;
    }
    void Click(TrayClick click)
    {
        // Calling an empty std::function would throw, so a click before SetClickHandler is
        // dropped.
        if (handler)
            handler(click);
    }

    bool available = true;
    bool shown = false;
    std::u16string toolTip;
    std::function<void(TrayClick)> handler;
    std::vector<std::vector<TrayMenuItem>> menus;
    std::deque<int> menuAnswers;
};

} // namespace velmo::desktop
