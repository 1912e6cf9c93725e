#pragma once

#include <QtWidgets/QDialog>

#include "desktop/shell/option_records.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

// The sign-in's proxy dialog: the proxy part of the advanced options, written back through
// the service. The Advanced page shares its rules.
namespace velmo::desktop
{

class CVELMOGUIApp;

// Constructing it reloads the three option groups from the service into the application.
class AdvProxy
{
  public:
    explicit AdvProxy(CVELMOGUIApp& app);
};

class CProxySetting : public QDialog
{
    Q_OBJECT

  public:
    explicit CProxySetting(CVELMOGUIApp& app, QWidget* parent = nullptr);

    // Loads the advanced options from the service into the fields.
    void LoadFields();
    void LoadFromRecord(const AdvancedOptions& record);
    // "Use HTTP Proxy" and "Login to Proxy Server" enable the fields under them.
    void OnUseProxy();
    void OnLoginToProxy();
    // Shows the message and answers false for a port that is not 0-65535.
    bool ValidatePort();
    // Answers true when the fields can be stored; the application's record then holds them.
    bool ValidateFields();
    void OnApply();
    void OnGetFromIE();

    QCheckBox* UseProxy() const { return m_useProxy; }
    QCheckBox* LoginToProxy() const { return m_login; }
    QLineEdit* Address() const { return m_address; }
    QLineEdit* Port() const { return m_port; }
    QLineEdit* User() const { return m_user; }
    QLineEdit* Password() const { return m_password; }

  private:
    CVELMOGUIApp& m_app;
    AdvProxy m_advProxy;
    AdvancedOptions m_saved;
    bool m_bPortValid = true;
    bool m_bLoaded = false;
    QCheckBox* m_useProxy = nullptr;
    QCheckBox* m_login = nullptr;
    QLineEdit* m_address = nullptr;
    QLineEdit* m_port = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QPushButton* m_getFromIE = nullptr;
};

} // namespace velmo::desktop
