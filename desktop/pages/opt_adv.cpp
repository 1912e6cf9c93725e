/*
 * Turns the tab's check boxes and proxy fields into an AdvancedOptions record and back, and tells
 * the sheet when they change. LoadOptions fills the widgets and takes a snapshot; from then on
 * user changes pass through ReRead, which checks the port, compares Current() with the snapshot
 * and raises kBitAdvanced on the sheet. ApplyOptions puts the record into the application's
 * options, and writing it out is left to the sheet. m_bUpdating keeps the edits quiet while code
 * fills them in, so code that sets several fields as one step must raise and lower it.
 */
#include "desktop/pages/opt_adv.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_rules.h"
#include "desktop/pages/opt_text.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/proxy_rules.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

namespace
{

std::u16string Text(const QLineEdit* edit)
{
    return edit->text().toStdU16String();
}

int Checked(const QCheckBox* box)
{
    return box->isChecked() ? 1 : 0;
}

QLineEdit* MakeEdit(QWidget* parent, const char* id, QRect rect)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setGeometry(rect);
    return edit;
}

} // namespace

// The page keeps references to both arguments, so the application and the sheet must outlive it.
// It has no parent here; the sheet gives it one by adding it to its tabs.
COptAdv::COptAdv(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet)
    : m_app(app), m_sheet(sheet), m_advProxy(app)
{
    setObjectName(QStringLiteral("177"));
    KeyFilter::Apply(this, KeyFilter::kAll);
    setWindowTitle(OptText(opttext::IDD_OPTADV));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    struct FlagBox {
        const char* id;
        const UiTextEntry& text;
        int row;
    };
    // The position in this table is the index into m_flags, and Flag(), Current() and LoadOptions
    // count on the same order. The last number is only the row on screen, with -1 for the box that
    // is kept hidden.
    const FlagBox boxes[6] = {
        {"1050", opttext::IDC_OPTADV_CHECK3, 1},  {"1056", opttext::IDC_OPTADV_CHECK6, -1},
        {"1060", opttext::IDC_OPTADV_CHECK8, 2},  {"2059", opttext::IDC_CHECK_AUTOUPDATE, 0},
        {"1061", opttext::IDC_OPTADV_CHECK10, 3}, {"1062", opttext::IDC_OPTADV_LOCKFILE, 4}};
    for (int i = 0; i < 6; ++i) {
        m_flags[i] = new QCheckBox(OptText(boxes[i].text), this);
        m_flags[i]->setObjectName(QString::fromLatin1(boxes[i].id));
        // Row -1 is raised to 0, so the hidden box lies under the one in the first row. Row 4
        // gives 8 + 4 * 14 = 64 and ends at 76, just above the proxy group, which starts at 80; a
        // further row would run into it.
        m_flags[i]->setGeometry(DialogUnitsRect(10, 8 + std::max(boxes[i].row, 0) * 14, 380, 12));
        connect(m_flags[i], &QCheckBox::clicked, this, &COptAdv::ReRead);
    }
    m_flags[1]->hide();
    // Tab goes down the boxes as they stand, not in the order of the members.
    QWidget* previous = nullptr;
    // Rows 0 to 4 pick m_flags 3, 0, 2, 4 and 5 in turn. The hidden box has row -1, matches no row
    // and so stays out of the chain.
    for (int row = 0; row < 5; ++row)
        for (int i = 0; i < 6; ++i)
            if (boxes[i].row == row) {
                if (previous != nullptr)
                    setTabOrder(previous, m_flags[i]);
                previous = m_flags[i];
            }

    auto* group = new QGroupBox(OptText(opttext::kProxyGroupBox), this);
    group->setObjectName(QStringLiteral("2054"));
    group->setGeometry(DialogUnitsRect(8, 80, 284, 76));
    m_useProxy = new QCheckBox(OptText(wintext::IDC_CHECK_PROXY), group);
    m_useProxy->setObjectName(QStringLiteral("2023"));
    m_useProxy->setGeometry(DialogUnitsRect(8, 12, 120, 12));
    auto* proxyLabel = new QLabel(OptText(wintext::IDC_Proxy_Group), group);
    proxyLabel->setObjectName(QStringLiteral("2024"));
    proxyLabel->setGeometry(DialogUnitsRect(8, 30, 30, 12));
    m_address = MakeEdit(group, "2029", DialogUnitsRect(38, 28, 96, 14));
    auto* portLabel = new QLabel(OptText(wintext::IDC_STATIC_ADV_Port), group);
    portLabel->setObjectName(QStringLiteral("2025"));
    portLabel->setGeometry(DialogUnitsRect(140, 30, 24, 12));
    m_port = MakeEdit(group, "2030", DialogUnitsRect(164, 28, 40, 14));
    m_getFromIE = new QPushButton(OptText(wintext::IDC_BUTTON_ADV_GETIEPROXY), group);
    m_getFromIE->setObjectName(QStringLiteral("2033"));
    m_getFromIE->setAutoDefault(false);
    m_getFromIE->setGeometry(DialogUnitsRect(212, 27, 64, 16));
    m_login = new QCheckBox(OptText(wintext::IDC_CHECK_ADV_LOGINPROXY), group);
    m_login->setObjectName(QStringLiteral("2028"));
    m_login->setGeometry(DialogUnitsRect(8, 46, 150, 12));
    auto* userLabel = new QLabel(OptText(wintext::IDC_STATIC_ADV_User), group);
    userLabel->setObjectName(QStringLiteral("2026"));
    userLabel->setGeometry(DialogUnitsRect(8, 62, 28, 12));
    m_user = MakeEdit(group, "2031", DialogUnitsRect(38, 60, 96, 14));
    auto* passwordLabel = new QLabel(OptText(wintext::IDC_STATIC_ADV_Password), group);
    passwordLabel->setObjectName(QStringLiteral("2027"));
    passwordLabel->setGeometry(DialogUnitsRect(140, 62, 44, 12));
    m_password = MakeEdit(group, "2032", DialogUnitsRect(186, 60, 90, 14));
    m_password->setEchoMode(QLineEdit::Password);
    // Set before textChanged is connected below, so this first value does not run ReRead.
    m_port->setText(QStringLiteral("8080"));

    connect(m_useProxy, &QCheckBox::clicked, this, &COptAdv::OnUseProxy);
    // The login box is enabled only while the proxy is on, so a click here need not look at
    // m_useProxy again. The two fields follow the tick even when ReRead stops early at a bad port.
    connect(m_login, &QCheckBox::clicked, this, [this] {
        ReRead();
        m_user->setEnabled(m_login->isChecked());
        m_password->setEnabled(m_login->isChecked());
    });
    connect(m_getFromIE, &QPushButton::clicked, this, &COptAdv::OnGetFromIE);
    // Only the edits need the m_bUpdating guard: setText emits textChanged, while setChecked does
    // not emit the clicked signal that the boxes use.
    for (QLineEdit* edit : {m_address, m_port, m_user, m_password}) {
        connect(edit, &QLineEdit::textChanged, this, [this] {
            if (!m_bUpdating)
                ReRead();
        });
    }
}

AdvancedOptions COptAdv::Current() const
{
    // The values are matched by position, so this list must keep the order of the fields in
    // AdvancedOptions. Disabled proxy fields are read as well, so their text stays in the record
    // while the proxy is off.
    return {Checked(m_flags[0]), Checked(m_flags[1]), Checked(m_flags[2]), Checked(m_flags[3]),
            Checked(m_flags[4]), Checked(m_flags[5]), Checked(m_useProxy), Checked(m_login),
            Text(m_address),     Text(m_port),        Text(m_user),        Text(m_password)};
}

void COptAdv::LoadOptions(const AdvancedOptions& record)
{
    m_bUpdating = true;
    // Any non-zero stored value becomes 1, the same form in which Checked() gives the boxes back.
    m_app.m_bShowStatusBackupDone = record.m_bShowStatusBackupDone != 0 ? 1 : 0;
    m_app.m_bShowProtectedSysFiles = record.m_bShowProtectedSysFiles != 0 ? 1 : 0;
    m_app.m_bCheckForUpdate = record.m_bCheckForUpdate != 0 ? 1 : 0;
    // Same order as the table of boxes in the constructor; a change in one needs the same change
    // in the other.
    const int flags[6] = {record.m_bShowStatusBackupDone,  record.m_bBackupOpenFile,
                          record.m_bShowProtectedSysFiles, record.m_bCheckForUpdate,
                          record.m_bRestoreInOneFolder,    record.m_bSkipLockedFile};
    for (int i = 0; i < 6; ++i)
        m_flags[i]->setChecked(flags[i] != 0);
    m_useProxy->setChecked(record.m_bEnableProxy != 0);
    m_address->setText(QString::fromStdU16String(record.m_strProxyAddress));
    m_port->setText(record.m_strProxyPort.empty()
                        ? QStringLiteral("8080")
                        : QString::fromStdU16String(record.m_strProxyPort));
    m_login->setChecked(record.m_bProxyLoginFlag != 0);
    m_user->setText(QString::fromStdU16String(record.m_strUserName));
    m_password->setText(QString::fromStdU16String(record.m_strPassword));
    // ReRead was held back while the fields were filled, so the port is judged here, and a bad
    // stored port brings up no message box during loading.
    m_bPortValid = ParsePort(Text(m_port)).has_value();
    m_bUpdating = false;
    EnableProxyFields();
    // What the page shows (an empty port shows 8080) is no change of its own.
    m_snapshot = Current();
    // Until this is set, ReRead checks the port but reports no change, as there is no snapshot to
    // compare with.
    m_bLoaded = true;
}

// Runs for a changed edit at each keystroke, so the port is checked while it is being typed,
// whether or not the proxy is on.
void COptAdv::ReRead()
{
    m_bPortValid = ParsePort(Text(m_port)).has_value();
    if (!m_bPortValid) {
        // With a bad port the page withdraws its bit and leaves the snapshot alone, so the next
        // valid state is compared with the last valid one.
        m_sheet.SetApplyState(0, kBitAdvanced);
        m_app.Environment().prompter.ShowMessage({OptText16(wintext::IDS_OPT_INTEGER),
                                                  OptText16(wintext::IDS_OPT_GUI),
                                                  BoxIcon::Exclamation, BoxButtons::Ok});
        m_port->setFocus();
        return;
    }
    if (!m_bLoaded)
        return;
    const AdvancedOptions now = Current();
    if (!(now == m_snapshot))
        m_sheet.SetApplyState(1, kBitAdvanced);
    // The snapshot moves on with each valid reading, so it holds the previous state, not the
    // loaded one. Ticking a box and clearing it again therefore counts as two changes, and Apply
    // stays on offer.
    m_snapshot = now;
}

// The user and password fields need both ticks: with the proxy off they are disabled even if the
// login box is still ticked.
void COptAdv::EnableProxyFields()
{
    const bool on = m_useProxy->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(m_login), static_cast<QWidget*>(m_getFromIE),
                       static_cast<QWidget*>(m_address), static_cast<QWidget*>(m_port)})
        w->setEnabled(on);
    m_user->setEnabled(on && m_login->isChecked());
    m_password->setEnabled(on && m_login->isChecked());
}

void COptAdv::OnUseProxy()
{
    ReRead();
    EnableProxyFields();
}

// Relies on m_bPortValid from the last ReRead or LoadOptions instead of parsing again. A bad port
// refuses the whole page, even with the proxy off.
int COptAdv::ApplyOptions()
{
    if (!m_bPortValid)
        return 0;
    AdvancedOptions record = Current();
    // These six are set ahead of the proxy check, so they reach the application even when that
    // check returns 0 and m_advanced keeps its earlier record.
    m_app.m_bShowStatusBackupDone = record.m_bShowStatusBackupDone;
    m_app.m_bBackupOpenFile = record.m_bBackupOpenFile;
    m_app.m_bShowProtectedSysFiles = record.m_bShowProtectedSysFiles;
    m_app.m_bCheckForUpdate = record.m_bCheckForUpdate;
    m_app.m_bRestoreInOneFolder = record.m_bRestoreInOneFolder;
    m_app.m_bSkipLockedFile = record.m_bSkipLockedFile;
    if (record.m_bEnableProxy != 0) {
        // The last argument is the login flag stored before this apply, so the check has to come
        // before m_advanced is overwritten at the end.
        const ProxyFieldProblem problem =
            CheckProxyFields(record.m_bProxyLoginFlag != 0, record.m_strProxyAddress,
                             record.m_strProxyPort, record.m_strUserName, record.m_strPassword,
                             m_app.m_options.m_advanced.m_bProxyLoginFlag != 0);
        std::u16string message;
        switch (problem) {
        case ProxyFieldProblem::BlankAddress:
            m_app.m_bProxyAddressWarning = 1;
            message = OptText16(wintext::IDS_Proxy_ADDR_WARN);
            break;
        case ProxyFieldProblem::BlankPort:
            m_app.m_bProxyAddressWarning = 1;
            message = OptText16(wintext::IDS_Proxy_PORT_WARN);
            break;
        case ProxyFieldProblem::BlankUser:
            m_app.m_bProxyCredentialsWarning = 1;
            message = OptText16(wintext::IDS_Proxy_USER_WARN);
            break;
        case ProxyFieldProblem::BlankPassword:
            m_app.m_bProxyCredentialsWarning = 1;
            message = OptText16(wintext::IDS_Proxy_PSW_WARN);
            break;
        case ProxyFieldProblem::None:
            break;
        }
        // An empty message stands for no problem, so each new kind of problem needs a text in the
        // switch to be refused here.
        if (!message.empty()) {
            m_app.Environment().prompter.ShowMessage(
                {message, UiText(uitext::IDD_LOGIN_DIALOG), BoxIcon::Exclamation, BoxButtons::Ok});
            return 0;
        }
    }
    m_app.m_options.m_advanced = record;
    return 1;
}

void COptAdv::OnGetFromIE()
{
    // The guard keeps the cleared address and the default port from going through ReRead as
    // changes of their own.
    m_bUpdating = true;
    m_address->clear();
    m_port->setText(QStringLiteral("8080"));
    m_bUpdating = false;
    const std::optional<std::u16string> proxy = ProxyFromEnvironment();
    const std::optional<ProxyAddress> split =
        proxy ? SplitProxyString(*proxy) : std::optional<ProxyAddress>();
    // Reached both when the environment names no proxy and when its string cannot be split. The
    // guard hid the clearing of the fields, so ReRead is called by hand to report it before the
    // message.
    if (!split) {
        ReRead();
        m_app.Environment().prompter.ShowMessage({OptText16(wintext::IDS_NOT_FIND_PROXY), u"Velmo",
                                                  BoxIcon::Information, BoxButtons::Ok});
        return;
    }
    // The guard is down, so setting the address runs ReRead, which finds 8080 in the port field. A
    // port such as 3128 then runs it once more; 8080 is already there and sends no signal.
    m_address->setText(QString::fromStdU16String(split->address));
    m_port->setText(split->port.empty() ? QStringLiteral("8080")
                                        : QString::fromStdU16String(split->port));
}

} // namespace velmo::desktop
