#pragma once

#include <QtWidgets/QWidget>

#include "desktop/shell/option_records.h"
#include "desktop/shell/proxy_setting.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

// The Advanced tab: the remaining switches and the HTTP proxy.
namespace velmo::desktop
{

class CVELMOGUIApp;
class CVELMOOptPageDlg;

class COptAdv : public QWidget
{
    Q_OBJECT

  public:
    COptAdv(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet);

    void LoadOptions(const AdvancedOptions& record);
    // Stores the page into the application's advanced section; 0 when the proxy fields are
    // incomplete or the port is invalid.
    int ApplyOptions();
    bool PortValid() const { return m_bPortValid; }
    void OnUseProxy();
    void OnGetFromIE();

    // 0 status when done, 1 open files (hidden), 2 protected files, 3 check for updates,
    // 4 restore in one folder, 5 skip locked files.
    QCheckBox* Flag(int index) const { return m_flags[index]; }
    QCheckBox* UseProxy() const { return m_useProxy; }
    QCheckBox* LoginToProxy() const { return m_login; }
    QLineEdit* Address() const { return m_address; }
    QLineEdit* Port() const { return m_port; }
    QLineEdit* User() const { return m_user; }
    QLineEdit* Password() const { return m_password; }
    QPushButton* GetFromIE() const { return m_getFromIE; }

  private:
    void ReRead();
    void EnableProxyFields();
    AdvancedOptions Current() const;

    CVELMOGUIApp& m_app;
    CVELMOOptPageDlg& m_sheet;
    AdvProxy m_advProxy;
    QCheckBox* m_flags[6];
    QCheckBox* m_useProxy;
    QCheckBox* m_login;
    QLineEdit* m_address;
    QLineEdit* m_port;
    QLineEdit* m_user;
    QLineEdit* m_password;
    QPushButton* m_getFromIE;
    AdvancedOptions m_snapshot;
    bool m_bPortValid = true;
    bool m_bLoaded = false;
    bool m_bUpdating = false;
};

} // namespace velmo::desktop
