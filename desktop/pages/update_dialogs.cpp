/*
 * Takes an update from the offer to the launch of its installer. The offer dialog asks the service
 * to start the download and then runs the progress dialog, which polls on one-shot timers: each
 * answer goes through OnProgress, which arms the next poll, ends the dialog or hands over to
 * TryInstaller. An end code of 0 means the dialog is still running, and m_timer holds the one
 * pending timer, be it for a poll or for the installer. Cancelling only asks the service to stop;
 * the dialog itself closes through End.
 */
#include "desktop/pages/update_dialogs.h"

#include <QtGui/QCloseEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "desktop/pages/gg_progress_bar.h"
#include "desktop/pages/installer_launcher.h"
#include "desktop/pages/net_error_dialog.h"
#include "desktop/pages/page_texts.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/service_call_thread.h"
#include "desktop/shell/value_format.h"
#include "desktop/shell/velmo_gui_app.h"
#include "foundation/property_bag.h"

namespace velmo::desktop
{

namespace
{

// "x.y.z" back to the service's number x*1000000 + y*10000 + z; 0 when unreadable.
uint32_t VersionNumber(const std::u16string& text)
{
    const QStringList parts = QString::fromStdU16String(text).split(QLatin1Char('.'));
    if (parts.size() != 3)
        return 0;
    bool ok[3] = {};
    const uint32_t x = parts[0].toUInt(&ok[0]), y = parts[1].toUInt(&ok[1]),
                   z = parts[2].toUInt(&ok[2]);
    // The limits on y and z keep the parts from running into each other, and the one on x keeps
    // the sum within 32 bits: the largest result is 4000999999. "3.12.5" gives 3120005.
    if (!ok[0] || !ok[1] || !ok[2] || x > 4000 || y > 99 || z > 9999)
        return 0;
    return x * 1000000 + y * 10000 + z;
}

} // namespace

// Stays within 1 to 100, whatever the service reports: 1 of 1000 gives 0 and is raised to 1, 150
// of 100 is cut to 100, and a total of 0 gives 1 without dividing. The 128-bit product keeps done
// * 100 from overflowing.
int CUpdatesDialog::Percent(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 1;
    const uint64_t percent =
        static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
    return percent < 1 ? 1 : static_cast<int>(std::min<uint64_t>(percent, 100));
}

CUpdatesDialog::CUpdatesDialog(CVELMOGUIApp& app, InstallerLauncher& launcher,
                               const std::u16string& version, QWidget* parent)
    : QDialog(parent), m_app(app), m_launcher(launcher), m_scheduler(app.Environment().scheduler),
      m_tray(app.Environment().trayIcon)
{
    setWindowTitle(UiQText(pagetext::IDD_DIALOG_UPDATES));
    setFixedSize(DialogUnitsToPixels(317, 172));
    m_state = new QLabel(this);
    m_state->setGeometry(DialogUnitsRect(207, 13, 109, 18));
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setFont(ProgramFont(16));
    m_notice = new QLabel(this);
    m_notice->setGeometry(DialogUnitsRect(15, 53, 282, 18));
    m_notice->setAlignment(Qt::AlignCenter);
    m_notice->setFont(ProgramFont(16));
    m_notice->setStyleSheet(QStringLiteral("color: rgb(127, 127, 127)"));
    QString notice = UiQText(pagetext::IDC_UPDATE_SENTENCES);
    // The version goes in just before the first full stop of the sentence, or at the very start if
    // there is none.
    const int stop = notice.indexOf(QLatin1Char('.'));
    notice.insert(stop < 0 ? 0 : stop, QString::fromStdU16String(version));
    m_notice->setText(notice);
    m_bar = new CGGProgressBar(this);
    m_bar->setGeometry(DialogUnitsRect(17, 98, 278, 13));
    m_hide = new QPushButton(UiQText(pagetext::IDC_UPDATES_HIDE), this);
    m_hide->setGeometry(DialogUnitsRect(171, 142, 50, 14));
    m_cancel = new QPushButton(UiQText(pagetext::IDC_UPDATES_CANCEL), this);
    m_cancel->setGeometry(DialogUnitsRect(248, 142, 50, 14));
    connect(m_hide, &QPushButton::clicked, this, &CUpdatesDialog::OnHide);
    connect(m_cancel, &QPushButton::clicked, this, &CUpdatesDialog::OnCancel);
    showUpdateError = [this, &app] {
        NetErrorDialog dialog(NetErrorDialog::Form::UpdateError, this);
        app.Environment().prompter.RunModal(dialog);
    };
}

CUpdatesDialog::~CUpdatesDialog()
{
    // The timer's callback captures this dialog, so it must not fire after the dialog is gone.
    if (m_timer != 0)
        m_scheduler.Stop(m_timer);
    if (m_bTrayShown) {
        m_tray.SetClickHandler({});
        m_tray.Hide();
    }
}

void CUpdatesDialog::Start(bool refused)
{
    // The stall time counts from here until the first progress arrives.
    m_lastChangeMs = m_app.Environment().clock.NowMs();
    if (refused) {
        // This sets the end code before the dialog is ever run, which OnOK checks for.
        Failed();
        return;
    }
    ArmPoll();
}

void CUpdatesDialog::ArmPoll()
{
    m_timer = m_scheduler.Start(kPollMs, true, [this] {
        // The timer has fired, so its handle is dropped first; otherwise End could try to stop it
        // later.
        m_timer = 0;
        OnTimer();
    });
}

void CUpdatesDialog::End(int code)
{
    // Recorded before closing, so that an answer still on its way is dropped and reject() no
    // longer turns into a cancel request. The code must not be 0, which stands for still running.
    m_nEndCode = code;
    if (m_timer != 0)
        m_scheduler.Stop(m_timer);
    m_timer = 0;
    if (m_bTrayShown) {
        m_tray.Hide();
        m_bTrayShown = false;
    }
    done(code);
}

// Reached only where no timer is pending, so no poll runs behind the error box; End follows once
// the box has returned.
void CUpdatesDialog::Failed()
{
    m_app.m_bUpdateLaunched = 1;
    if (showUpdateError)
        showUpdateError();
    End(kIdCancel);
}

void CUpdatesDialog::OnTimer()
{
    if (m_app.Client() == nullptr) {
        // An empty list leaves the last record in place, so the stall check goes on working
        // without a client.
        OnProgress({});
        return;
    }
    // Asked off the main thread; the next poll is armed once the answer is in.
    m_app.ServiceCalls().Call(
        this,
        [](ServiceApi& api) {
            std::pair<ServiceResult, Bytes> answer;
            int32_t o1 = 0, o2 = 0, o3 = 0;
            answer.first = api.NotifyProgressCartInfo(2, answer.second, o1, o2, o3);
            return answer;
        },
        [this](std::pair<ServiceResult, Bytes> answer) {
            // A lost service is reported even if the dialog has ended in the meantime.
            m_app.ReportIfLost(answer.first);
            if (m_nEndCode == 0) // not ended meanwhile
                OnProgress(answer.second);
        });
}

void CUpdatesDialog::OnProgress(const Bytes& list)
{
    if (!list.empty()) {
        CPropertyBag bag;
        if (bag.ParseBuffer(list.data(), list.size()))
            m_record.ReadFromList(bag);
    }
    const uint32_t state = m_record.m_dwRestoreStatus;
    // Both states end the dialog as cancelled, but 22 shows the error box first and 28 closes
    // quietly.
    if (state == 22) {
        Failed();
        return;
    }
    if (state == 28) {
        End(kIdCancel);
        return;
    }
    const uint64_t done = m_record.m_ullCurRestoreFileDone,
                   total = m_record.m_ullCurRestoreFileSize;
    m_bar->SetRangeAndText(Util_FormatSizeText(done) + u"/" + Util_FormatSizeText(total),
                           Percent(done, total));
    if (state == 16)
        m_state->setText(UiQText(pagetext::IDC_UPDATES_STATE1));
    else if (state == 17)
        m_state->setText(QStringLiteral(" "));
    const int64_t now = m_app.Environment().clock.NowMs();
    if (state == 18) {
        // The installer comes after a pause, on a timer; the window stays responsive.
        m_installerStartMs = now;
        m_timer = m_scheduler.Start(kInstallerDelayMs, true, [this] {
            m_timer = 0;
            TryInstaller();
        });
        return;
    }
    // State 16 restarts the stall clock on every poll, even with no bytes moving. In other states
    // the byte count must change within kStallMs, or the update fails.
    if (done != m_lastDone || state == 16) {
        m_lastDone = done;
        m_lastChangeMs = now;
    } else if (now - m_lastChangeMs >= kStallMs) {
        Failed();
        return;
    }
    ArmPoll();
    m_bar->update();
}

void CUpdatesDialog::TryInstaller()
{
    // The flag is cleared along with the icon, so that End does not hide it a second time.
    if (m_bTrayShown) {
        m_tray.Hide();
        m_bTrayShown = false;
    }
    switch (m_launcher.Launch(m_app.m_strUpdateInstallerPath)) {
    case InstallerLauncher::Outcome::Opened:
        End(kIdOk);
        return;
    case InstallerLauncher::Outcome::Refused:
        Failed();
        return;
    case InstallerLauncher::Outcome::NotYet:
        break;
    }
    // The start time lies before the initial delay, so that delay is added to the limit: the
    // retries get the full kInstallerGiveUpMs after it.
    if (m_app.Environment().clock.NowMs() - m_installerStartMs >=
        kInstallerDelayMs + kInstallerGiveUpMs) {
        Failed();
        return;
    }
    m_timer = m_scheduler.Start(kInstallerRetryMs, true, [this] {
        m_timer = 0;
        TryInstaller();
    });
}

// Leaves the dialog open and polling. The button is disabled only once the service accepts the
// request, so a failed one can be repeated.
void CUpdatesDialog::OnCancel()
{
    std::lock_guard<std::mutex> guard(m_cancelLock);
    if (ServiceApi* client = m_app.Client()) {
        const ServiceResult result = client->StopDownloadUpdate(0, 0);
        if (result.Lost())
            m_app.ReportIfLost(result);
        else if (result.Ok())
            m_cancel->setEnabled(false);
    }
    m_app.m_bUpdateLaunched = 1;
    if (m_bTrayShown) {
        m_tray.Hide();
        m_bTrayShown = false;
    }
    // The dialog ends when the service reports the download stopped.
}

void CUpdatesDialog::closeEvent(QCloseEvent* event)
{
    // Closing the window counts as a cancel request, so the event is refused and the window stays
    // until End.
    event->ignore();
    OnCancel();
}

void CUpdatesDialog::reject()
{
    // Qt also calls this for the Escape key. Before End it is only a cancel request; afterwards
    // the dialog may really close.
    if (m_nEndCode != 0)
        QDialog::reject();
    else
        OnCancel();
}

void CUpdatesDialog::OnHide()
{
    hide();
    m_tray.SetToolTip(UiText(pagetext::IDS_UPDATING));
    m_tray.SetClickHandler([this](TrayClick click) {
        if (click == TrayClick::Left)
            OnTrayClick();
    });
    m_tray.Show();
    m_bTrayShown = true;
}

void CUpdatesDialog::OnTrayClick()
{
    // A left click toggles the window. A minimised one counts as hidden, and it is raised and
    // activated so that it does not come back behind others.
    if (isHidden() || isMinimized()) {
        showNormal();
        raise();
        activateWindow();
    } else {
        hide();
    }
}

QString CUpdatesDialog::StateText() const
{
    return m_state->text();
}

QString CUpdatesDialog::NoticeText() const
{
    return m_notice->text();
}

CVelmoCheckUpdateDlg::CVelmoCheckUpdateDlg(CVELMOGUIApp& app, InstallerLauncher& launcher,
                                           bool available, const std::u16string& version,
                                           QWidget* parent)
    : QDialog(parent), m_app(app), m_launcher(launcher), m_version(version)
{
    setWindowTitle(UiQText(pagetext::IDD_DIALOG_UPDATE));
    setFixedSize(DialogUnitsToPixels(270, 66));
    m_text = new QLabel(this);
    m_text->setGeometry(DialogUnitsRect(2, 12, 267, 16));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setFont(ProgramFont(16));
    m_update = new QPushButton(UiQText(pagetext::IDC_UPDATE_NOTIFIER), this);
    m_update->setGeometry(DialogUnitsRect(59, 44, 50, 14));
    m_update->setDefault(true);
    m_skip = new QPushButton(UiQText(pagetext::IDC_CANCEL), this);
    m_skip->setGeometry(DialogUnitsRect(153, 44, 50, 14));
    const QString versionText = QString::fromStdU16String(version);
    if (available) {
        m_text->setText(UiQText(pagetext::IDS_UPDATE_CAN) + QLatin1Char(' ') + versionText);
    } else {
        // A required update offers no skip button.
        m_text->setText(UiQText(pagetext::IDS_UPDATE_REQUIRED) + QLatin1Char(' ') + versionText);
        m_skip->hide();
        // The one button in the middle.
        m_update->move((width() - m_update->width()) / 2, m_update->y());
    }
    // The result is that of the whole download, since OnOK returns only after the progress dialog
    // has ended.
    connect(m_update, &QPushButton::clicked, this, [this] { done(OnOK()); });
    connect(m_skip, &QPushButton::clicked, this, [this] { done(kIdCancel); });
    runProgress = [&app](CUpdatesDialog& dialog) {
        return app.Environment().prompter.RunModal(dialog);
    };
}

QString CVelmoCheckUpdateDlg::Text() const
{
    return m_text->text();
}

// Returns kIdCancel only when the progress dialog ended with it, which covers failures as well as
// a cancel. Without a client, or with a lost service, the result is kIdOk and no progress dialog
// appears.
int CVelmoCheckUpdateDlg::OnOK()
{
    hide();
    if (QWidget* owner = parentWidget()) {
        owner->setWindowTitle(UiQText(pagetext::IDS_VELMO_UPDATE));
        owner->hide();
    }
    ServiceApi* client = m_app.Client();
    if (client == nullptr)
        return kIdOk;
    // The service gets the number as decimal text, so "3.12.5" is sent as "3120005" and an
    // unreadable version as "0". The digits are plain ASCII, so they can be widened one by one.
    const std::string digits = std::to_string(VersionNumber(m_version));
    std::u16string installer;
    int32_t refused = 0;
    const ServiceResult result = client->StartDownloadUpdate(
        std::u16string(digits.begin(), digits.end()), installer, refused);
    if (result.Lost()) {
        m_app.ReportIfLost(result);
        return kIdOk;
    }
    // Must be stored before the progress dialog runs, because TryInstaller reads the path from the
    // application.
    m_app.m_strUpdateInstallerPath = installer;
    CUpdatesDialog progress(m_app, m_launcher, m_version, this);
    progress.Start(!result.Ok() || refused == 1);
    // After a refused start the end code is already set and no timer is armed, so running the
    // dialog would leave it waiting for nothing.
    const int end = progress.EndCode() != 0 ? progress.EndCode() : runProgress(progress);
    return end == kIdCancel ? kIdCancel : kIdOk;
}

} // namespace velmo::desktop
