/*
 * Builds the proxy dialog, fills it from the advanced options and writes the proxy part back.
 * Opening it reloads the three option groups through m_advProxy, then LoadFields reads the
 * advanced group once more and fills the widgets. Apply runs ValidatePort, ValidateFields and the
 * save in that order: the first sets the m_bPortValid flag that the second tests, and the second
 * puts into m_app.m_options the record that the save sends. A failed check keeps the dialog open.
 */
#include "desktop/shell/proxy_setting.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/look.h"
#include "desktop/shell/proxy_rules.h"
#include "desktop/shell/velmo_gui_app.h"
#include "desktop/shell/window_texts.h"

namespace velmo::desktop
{

namespace
{

std::u16string Text(const QLineEdit* edit)
{
    return edit->text().toStdU16String();
}

} // namespace

// Keeps nothing itself; the effect is on app.m_options, where unsaved changes in the three groups
// are overwritten. As a member of CProxySetting it runs before the body of the dialog's
// constructor.
AdvProxy::AdvProxy(CVELMOGUIApp& app)
{
    ServiceApi* api = app.Client();
    app.m_options.LoadSchedulingOptions(api);
    app.m_options.LoadPerformanceOptions(api);
    app.m_options.LoadAdvancedOptions(api);
}

CProxySetting::CProxySetting(CVELMOGUIApp& app, QWidget* parent)
    : QDialog(parent), m_app(app), m_advProxy(app)
{
    setObjectName(QStringLiteral("214"));
    setWindowTitle(UiQText(wintext::IDD_PROXYSETTING));
    setFixedSize(DialogUnitsToPixels(300, 135));
    // The buttons and boxes answer the mouse only.
    KeyFilter::Apply(this, KeyFilter::kAll);
    m_useProxy = new QCheckBox(UiQText(wintext::IDC_CHECK_PROXY), this);
    m_useProxy->setObjectName(QStringLiteral("2023"));
    m_useProxy->setGeometry(DialogUnitsRect(12, 12, 120, 18));
    auto* proxyLabel = new QLabel(UiQText(wintext::IDC_Proxy_Group) + QStringLiteral(":"), this);
    proxyLabel->setGeometry(DialogUnitsRect(12, 42, 26, 13));
    m_address = new QLineEdit(this);
    m_address->setObjectName(QStringLiteral("2029"));
    m_address->setGeometry(DialogUnitsRect(38, 39, 96, 14));
    auto* portLabel = new QLabel(UiQText(wintext::IDC_STATIC_ADV_Port), this);
    portLabel->setGeometry(DialogUnitsRect(144, 40, 30, 12));
    m_port = new QLineEdit(this);
    m_port->setObjectName(QStringLiteral("2030"));
    m_port->setGeometry(DialogUnitsRect(170, 39, 40, 14));
    m_getFromIE = new QPushButton(UiQText(wintext::IDC_BUTTON_ADV_GETIEPROXY), this);
    m_getFromIE->setObjectName(QStringLiteral("2033"));
    m_getFromIE->setGeometry(DialogUnitsRect(222, 38, 66, 16));
    m_login = new QCheckBox(UiQText(wintext::IDC_CHECK_ADV_LOGINPROXY), this);
    m_login->setObjectName(QStringLiteral("2028"));
    m_login->setGeometry(DialogUnitsRect(12, 62, 150, 12));
    auto* userLabel = new QLabel(UiQText(wintext::IDC_STATIC_ADV_User), this);
    userLabel->setGeometry(DialogUnitsRect(12, 87, 24, 14));
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("2031"));
    m_user->setGeometry(DialogUnitsRect(36, 86, 96, 14));
    auto* passwordLabel = new QLabel(UiQText(wintext::IDC_STATIC_ADV_Password), this);
    passwordLabel->setGeometry(DialogUnitsRect(140, 87, 48, 15));
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("2032"));
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setGeometry(DialogUnitsRect(192, 86, 96, 14));
    auto* apply = new QPushButton(UiQText(wintext::IDS_PROXY_APPLY), this);
    apply->setObjectName(QStringLiteral("2092"));
    // Push buttons in a QDialog are auto-default unless told otherwise, which would let Enter in a
    // text field press this one.
    apply->setAutoDefault(false);
    apply->setGeometry(DialogUnitsRect(71, 108, 56, 16));
    auto* cancel = new QPushButton(UiQText(wintext::IDS_PROXY_CANCEL), this);
    cancel->setObjectName(QStringLiteral("1029"));
    cancel->setAutoDefault(false);
    cancel->setGeometry(DialogUnitsRect(175, 108, 56, 16));

    // clicked is emitted for the user's clicks but not for setChecked, and textEdited not for
    // setText. Filling the fields from a record therefore triggers none of these handlers, and
    // LoadFromRecord has to call OnUseProxy itself.
    connect(m_useProxy, &QCheckBox::clicked, this, &CProxySetting::OnUseProxy);
    connect(m_login, &QCheckBox::clicked, this, &CProxySetting::OnLoginToProxy);
    connect(m_getFromIE, &QPushButton::clicked, this, &CProxySetting::OnGetFromIE);
    // A wrong port is reported while it is typed.
    connect(m_port, &QLineEdit::textEdited, this, [this] { ValidatePort(); });
    connect(apply, &QPushButton::clicked, this, &CProxySetting::OnApply);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Comes last because it writes to the widgets created above.
    LoadFields();
}

void CProxySetting::LoadFields()
{
    m_app.m_options.LoadAdvancedOptions(m_app.Client());
    LoadFromRecord(m_app.m_options.m_advanced);
}

void CProxySetting::LoadFromRecord(const AdvancedOptions& record)
{
    m_saved = record;
    // Other nonzero numbers from the record are reduced to 1 for the application's two flags.
    m_app.m_bShowProtectedSysFiles = record.m_bShowProtectedSysFiles != 0 ? 1 : 0;
    m_app.m_bCheckForUpdate = record.m_bCheckForUpdate != 0 ? 1 : 0;
    m_useProxy->setChecked(record.m_bEnableProxy != 0);
    m_address->setText(QString::fromStdU16String(record.m_strProxyAddress));
    // A blank stored port is shown as 8080, so applying an enabled proxy without touching the
    // field stores 8080.
    m_port->setText(record.m_strProxyPort.empty()
                        ? QStringLiteral("8080")
                        : QString::fromStdU16String(record.m_strProxyPort));
    m_user->setText(QString::fromStdU16String(record.m_strUserName));
    m_password->setText(QString::fromStdU16String(record.m_strPassword));
    m_login->setChecked(record.m_bProxyLoginFlag != 0);
    // Must follow both setChecked calls, since it reads both boxes to decide which fields are
    // enabled.
    OnUseProxy();
    m_bLoaded = true;
}

void CProxySetting::OnUseProxy()
{
    const bool on = m_useProxy->isChecked();
    for (QWidget* w : {static_cast<QWidget*>(m_login), static_cast<QWidget*>(m_getFromIE),
                       static_cast<QWidget*>(m_address), static_cast<QWidget*>(m_port)})
        w->setEnabled(on);
    // User and password need both boxes: a checked login box alone leaves them disabled while the
    // proxy is off.
    m_user->setEnabled(on && m_login->isChecked());
    m_password->setEnabled(on && m_login->isChecked());
}

void CProxySetting::OnLoginToProxy()
{
    // Testing the login box alone is enough here, because OnUseProxy disables that box while the
    // proxy is off and it then cannot be clicked.
    m_user->setEnabled(m_login->isChecked());
    m_password->setEnabled(m_login->isChecked());
}

bool CProxySetting::ValidatePort()
{
    // An empty field passes as port 0; it is rejected later by CheckProxyFields, and only for an
    // enabled proxy. Typing 65536 brings up the message at the fifth digit, since 6553 is still in
    // range.
    m_bPortValid = ParsePort(Text(m_port)).has_value();
    if (!m_bPortValid) {
        m_app.Environment().prompter.ShowMessage({UiText(wintext::IDS_OPT_INTEGER),
                                                  UiText(wintext::IDS_OPT_GUI),
                                                  BoxIcon::Exclamation, BoxButtons::Ok});
        m_port->setFocus();
    }
    return m_bPortValid;
}

bool CProxySetting::ValidateFields()
{
    // Relies on the answer of the last ValidatePort call and does not parse the port again. The
    // user has already seen the message, so none is shown here.
    if (!m_bPortValid)
        return false;
    std::u16string address = Text(m_address), port = Text(m_port), user = Text(m_user),
                   password = Text(m_password);
    // The current options are read into a separate manager, so a failed check leaves the
    // application's record as it was, and the flags this dialog does not edit keep the service's
    // values.
    COptionManager fresh;
    fresh.LoadAdvancedOptions(m_app.Client());
    AdvancedOptions record = fresh.m_advanced;
    // Has to be read before the flag is overwritten from the login box below; afterwards it would
    // no longer tell what was stored.
    const bool passwordStored = record.m_bProxyLoginFlag != 0;
    record.m_bEnableProxy = m_useProxy->isChecked() ? 1 : 0;
    // Only the local copies are emptied. A disabled proxy is stored without address, port, user or
    // password, while the fields on screen keep their text.
    if (record.m_bEnableProxy == 0)
        address.clear(), port.clear(), user.clear(), password.clear();
    record.m_bProxyLoginFlag = m_login->isChecked() ? 1 : 0;
    if (record.m_bProxyLoginFlag == 0)
        user.clear(), password.clear();
    if (record.m_bEnableProxy != 0) {
        const ProxyFieldProblem problem =
            CheckProxyFields(record.m_bProxyLoginFlag != 0, address, port, user, password,
                             passwordStored);
        const UiTextEntry* text = nullptr;
        switch (problem) {
        case ProxyFieldProblem::BlankAddress:
            m_app.m_bProxyAddressWarning = 1;
            text = &wintext::IDS_Proxy_ADDR_WARN;
            break;
        case ProxyFieldProblem::BlankPort:
            // A blank port only gets a message; the address, user and password cases also set a
            // warning flag in the application.
            text = &wintext::IDS_Proxy_PORT_WARN;
            break;
        case ProxyFieldProblem::BlankUser:
            m_app.m_bProxyCredentialsWarning = 1;
            text = &wintext::IDS_Proxy_USER_WARN;
            break;
        case ProxyFieldProblem::BlankPassword:
            m_app.m_bProxyCredentialsWarning = 1;
            text = &wintext::IDS_Proxy_PSW_WARN;
            break;
        case ProxyFieldProblem::None:
            break;
        }
        if (text != nullptr) {
            m_app.Environment().prompter.ShowMessage({UiText(*text),
                                                      UiText(uitext::IDD_LOGIN_DIALOG),
                                                      BoxIcon::Exclamation, BoxButtons::Ok});
            return false;
        }
    }
    record.m_strProxyAddress = address;
    record.m_strProxyPort = port;
    record.m_strUserName = user;
    record.m_strPassword = password;
    // Replaces the application's whole advanced record, but nothing reaches the service until
    // OnApply saves it.
    m_app.m_options.m_advanced = record;
    return true;
}

void CProxySetting::OnApply()
{
    // Checked again although typing already does it, because a port set by OnGetFromIE or
    // LoadFromRecord emits no textEdited.
    if (!ValidatePort())
        return;
    if (!ValidateFields())
        return;
    m_app.m_options.SaveAdvancedOptions(m_app.Client());
    // Closes with the same result as Cancel, so a caller cannot tell from the result that the
    // settings were applied.
    done(Rejected);
}

void CProxySetting::OnGetFromIE()
{
    // Cleared before the lookup, so when no proxy is found the fields are left at a blank address
    // and port 8080, not at their former values. An environment value of "HOST:3128/" fills in
    // "host" and "3128".
    m_address->clear();
    m_port->setText(QStringLiteral("8080"));
    const std::optional<std::u16string> proxy = ProxyFromEnvironment();
    const std::optional<ProxyAddress> split =
        proxy ? SplitProxyString(*proxy) : std::optional<ProxyAddress>();
    if (!split) {
        m_app.Environment().prompter.ShowMessage(
            {UiText(wintext::IDS_NOT_FIND_PROXY), u"Velmo", BoxIcon::Information, BoxButtons::Ok});
        return;
    }
    m_address->setText(QString::fromStdU16String(split->address));
    m_port->setText(QString::fromStdU16String(split->port));
}

} // namespace velmo::desktop
