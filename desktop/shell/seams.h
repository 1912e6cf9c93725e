#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QDialog;

// What the shell asks of the desktop around it, behind small interfaces so that tests never
// block in a modal loop, a real timer or a browser.
namespace velmo::desktop
{

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

enum class BoxIcon { None, Information, Exclamation, Question };
enum class BoxButtons { Ok, OkCancel, YesNo };

struct MessageBoxRequest {
    std::u16string text;
    std::u16string caption;
    BoxIcon icon = BoxIcon::None;
    BoxButtons buttons = BoxButtons::Ok;
};

// Message boxes and every modal dialog; it knows which are open, by caption.
class Prompter
{
  public:
    virtual ~Prompter() = default;
    virtual int ShowMessage(const MessageBoxRequest& request) = 0;
    // Runs the dialog modally and answers its result (kIdOk, kIdCancel, ...).
    virtual int RunModal(QDialog& dialog) = 0;
    virtual std::vector<std::u16string> OpenCaptions() const = 0;
};

// The notification-area icon; a desktop without one gets a NullTrayIcon.
class TrayIcon
{
  public:
    virtual ~TrayIcon() = default;
    virtual bool Available() const = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    virtual void SetToolTip(const std::u16string& text) = 0;
    virtual void ShowBalloon(const std::u16string& title, const std::u16string& text) = 0;
};

class NullTrayIcon : public TrayIcon
{
  public:
    bool Available() const override { return false; }
    void Show() override {}
    void Hide() override {}
    void SetToolTip(const std::u16string&) override {}
    void ShowBalloon(const std::u16string&, const std::u16string&) override {}
};

class UrlOpener
{
  public:
    virtual ~UrlOpener() = default;
    virtual bool Open(const std::u16string& url) = 0;
};

// Monotonic milliseconds and the wall clock.
class Clock
{
  public:
    virtual ~Clock() = default;
    virtual int64_t NowMs() const = 0;
    virtual int64_t NowUtcSeconds() const = 0;
};

// The numbered timers and the sleeps, on the main thread's event loop.
class Scheduler
{
  public:
    using TimerId = int;
    virtual ~Scheduler() = default;
    // Calls fn every intervalMs (once when singleShot) until stopped; returns the timer's id.
    virtual TimerId Start(int intervalMs, bool singleShot, std::function<void()> fn) = 0;
    virtual void Stop(TimerId id) = 0;
    // Waits ms on the calling thread.
    virtual void Sleep(int ms) = 0;
};

} // namespace velmo::desktop
