/*
 * Declares the concrete classes behind the shell's interfaces for dialogs, the tray icon, links,
 * time and timers.
 */
#pragma once

#include <map>
#include <memory>

#include <QtCore/QObject>

#include "desktop/shell/seams.h"

class QTimer;
class QSystemTrayIcon;

// The seams as the running program has them.
namespace velmo::desktop
{

class QtPrompter : public Prompter
{
  public:
    int ShowMessage(const MessageBoxRequest& request) override;
    int RunModal(QDialog& dialog) override;
    std::vector<std::u16string> OpenCaptions() const override;

  private:
    std::vector<std::u16string> m_open;
};

class QtTrayIcon : public TrayIcon
{
  public:
    QtTrayIcon();
    // Defined out of line because m_icon deletes a QSystemTrayIcon, which is only forward-declared
    // here.
    ~QtTrayIcon() override;
    bool Available() const override;
    void Show() override;
    void Hide() override;
    void SetToolTip(const std::u16string& text) override;
    void ShowBalloon(const std::u16string& title, const std::u16string& text) override;
    // Lends the icon; this object still owns and deletes it.
    QSystemTrayIcon* Icon() const { return m_icon.get(); }

  private:
    std::unique_ptr<QSystemTrayIcon> m_icon;
};

class QtUrlOpener : public UrlOpener
{
  public:
    bool Open(const std::u16string& url) override;
};

class SystemClock : public Clock
{
  public:
    int64_t NowMs() const override;
    int64_t NowUtcSeconds() const override;
};

class QtScheduler : public Scheduler
{
  public:
    ~QtScheduler() override;
    TimerId Start(int intervalMs, bool singleShot, std::function<void()> fn) override;
    void Stop(TimerId id) override;
    void Sleep(int ms) override;

  private:
    TimerId m_next = 1;
    // Plain pointers: erasing an entry or destroying the map deletes no timer, so each QTimer
    // needs an owner or an explicit delete.
    std::map<TimerId, QTimer*> m_timers;
};

} // namespace velmo::desktop
