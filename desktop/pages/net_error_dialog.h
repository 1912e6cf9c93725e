#pragma once

#include <QtWidgets/QDialog>

class QLabel;
class QPushButton;

namespace velmo::desktop
{

// The error question of a running restore or an update: a path too long to restore (Skip
// ends with kIdOk, Cancel with kIdCancel), a destination that cannot be overwritten, or an
// update that could not be downloaded (both with a single OK).
class NetErrorDialog : public QDialog
{
    Q_OBJECT

  public:
    enum class Form { PathTooLong, OverwriteRefused, UpdateError };

    explicit NetErrorDialog(Form form, QWidget* parent = nullptr);

    Form CurrentForm() const { return m_form; }
    QString Text() const;
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }

  private:
    Form m_form;
    QLabel* m_text = nullptr;
    QPushButton* m_ok = nullptr;
    QPushButton* m_cancel = nullptr;
};

} // namespace velmo::desktop
