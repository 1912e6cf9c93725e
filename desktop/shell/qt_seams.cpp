/*
 * Implements the shell's prompter, tray, URL, clock and timer interfaces with Qt and the standard
 * library. The prompter records a window's caption for as long as its modal loop runs, so
 * OpenCaptions can tell what is showing. The scheduler keeps its live timers in m_timers by id;
 * Start adds to that map, and Stop and the destructor release what is in it.
 */
#include "desktop/shell/qt_seams.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <QtCore/QDateTime>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSystemTrayIcon>

#include "desktop/shell/dbus_conversions.h"

namespace velmo::desktop
{

int QtPrompter::ShowMessage(const MessageBoxRequest& request)
{
    QMessageBox box;
    box.setWindowTitle(ToQString(request.caption));
    box.setText(ToQString(request.text));
    switch (request.icon) {
    case BoxIcon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case BoxIcon::Exclamation:
        box.setIcon(QMessageBox::Warning);
        break;
    case BoxIcon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case BoxIcon::None:
        break;
    }
    switch (request.buttons) {
    case BoxButtons::Ok:
        box.setStandardButtons(QMessageBox::Ok);
        break;
    case BoxButtons::OkCancel:
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        break;
    case BoxButtons::YesNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        break;
    }
    m_open.push_back(request.caption);
    const int answer = box.exec();
    // Removed by text, not with pop_back, as exec runs a nested event loop in which other windows
    // may add or remove captions.
    m_open.erase(std::find(m_open.begin(), m_open.end(), request.caption));
    switch (answer) {
    case QMessageBox::Ok:
        return kIdOk;
    case QMessageBox::Yes:
        return kIdYes;
    case QMessageBox::No:
        return kIdNo;
    default:
        return kIdCancel;
    }
}

int QtPrompter::RunModal(QDialog& dialog)
{
    // Copied before the dialog runs: if the title changed meanwhile, the search below still looks
    // for the text that was pushed.
    const std::u16string caption = FromQString(dialog.windowTitle());
    m_open.push_back(caption);
    const int result = dialog.exec();
    m_open.erase(std::find(m_open.begin(), m_open.end(), caption));
    // A dialog closed through done() with a code other than Accepted or Rejected has that code
    // passed on unchanged.
    return result == QDialog::Accepted ? kIdOk : (result == QDialog::Rejected ? kIdCancel : result);
}

std::vector<std::u16string> QtPrompter::OpenCaptions() const
{
    return m_open;
}

QtTrayIcon::QtTrayIcon()
{
    // Asked once, at construction. Without a tray m_icon stays null, and the methods below then do
    // nothing.
    if (QSystemTrayIcon::isSystemTrayAvailable())
        m_icon = std::make_unique<QSystemTrayIcon>();
}

QtTrayIcon::~QtTrayIcon() = default;

bool QtTrayIcon::Available() const
{
    return m_icon != nullptr;
}

void QtTrayIcon::Show()
{
    if (m_icon)
        m_icon->show();
}

void QtTrayIcon::Hide()
{
    if (m_icon)
        m_icon->hide();
}

void QtTrayIcon::SetToolTip(const std::u16string& text)
{
    if (m_icon)
        m_icon->setToolTip(ToQString(text));
}

void QtTrayIcon::ShowBalloon(const std::u16string& title, const std::u16string& text)
{
    if (m_icon)
        m_icon->showMessage(ToQString(title), ToQString(text));
}

bool QtUrlOpener::Open(const std::u16string& url)
{
    return QDesktopServices::openUrl(QUrl(ToQString(url)));
}

int64_t SystemClock::NowMs() const
{
    // A steady clock has no relation to the date, so these values are good only for measuring
    // intervals and cannot be compared with NowUtcSeconds.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t SystemClock::NowUtcSeconds() const
{
    return QDateTime::currentSecsSinceEpoch();
}

QtScheduler::~QtScheduler()
{
    // The timers have no Qt parent, so they are freed here; their callbacks capture this and must
    // not outlive it.
    for (auto& [id, timer] : m_timers)
        delete timer;
}

Scheduler::TimerId QtScheduler::Start(int intervalMs, bool singleShot, std::function<void()> fn)
{
    const TimerId id = m_next++;
    auto* timer = new QTimer();
    timer->setInterval(intervalMs);
    timer->setSingleShot(singleShot);
    QObject::connect(timer, &QTimer::timeout, [this, id, singleShot, fn = std::move(fn)] {
        // A single-shot timer leaves the map before fn runs, so fn may start new timers, and
        // stopping its own id then finds nothing.
        if (singleShot)
            Stop(id);
        fn();
    });
    m_timers[id] = timer;
    timer->start();
    return id;
}

void QtScheduler::Stop(TimerId id)
{
    const auto it = m_timers.find(id);
    if (it == m_timers.end())
        return;
    it->second->stop();
    // Stop can be called from the timer's own callback. Deleting at once would destroy the
    // function object that is still running, so deletion waits for the event loop.
    it->second->deleteLater();
    m_timers.erase(it);
}

void QtScheduler::Sleep(int ms)
{
    // Blocks the calling thread without processing events, so timers living on that thread do not
    // fire meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace velmo::desktop
