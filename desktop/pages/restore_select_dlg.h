#pragma once

#include <string>
#include <vector>

#include <QtWidgets/QDialog>

#include "desktop/pages/restore_prepare.h"

class QPushButton;

namespace velmo::desktop
{

class CVELMOButton;
class Prompter;

// Where restored files go: back to their former places, or into a folder. The former places
// are refused while a medium they were on is missing.
class CVELMORestoreSelectDlg : public QDialog
{
    Q_OBJECT

  public:
    // now: the local time shown in both captions, "%Y-%m-%d %H:%M:%S".
    CVELMORestoreSelectDlg(const RestoreSelectInfo& info, Prompter& prompter, const QString& now,
                           QWidget* parent = nullptr);

    // kRestoreToFormerPlaces or kRestoreIntoFolder once accepted; -1 before.
    int Answer() const { return m_answer; }
    CVELMOButton& OverwriteButton() { return *m_overwrite; }
    CVELMOButton& NewFolderButton() { return *m_newFolder; }
    QPushButton& CancelButton() { return *m_cancel; }

    void OnOverwrite();
    void OnNewFolder();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    QRect ButtonArea() const;

    RestoreSelectInfo m_info;
    Prompter& m_prompter;
    CVELMOButton* m_overwrite;
    CVELMOButton* m_newFolder;
    QPushButton* m_cancel;
    int m_answer = -1;
};

// The caption of one of the two buttons, with every inserted value escaped.
QString RestoreChoiceMarkup(const QString& title, const QString& sentence, const QString& sizeLine,
                            const QString& timeLine);

} // namespace velmo::desktop
