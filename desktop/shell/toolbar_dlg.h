#pragma once

#include <functional>

#include <QtWidgets/QWidget>

// The navigation bar: five bitmap buttons down the left side that ask the main window for a
// page and show which page is current.
namespace velmo::desktop
{

class CVykButton;

// The navigation bitmaps 189-198 (drawn by the program).
QImage NavigationBitmap(int id);

class CVELMOToolBarDlg : public QWidget
{
    Q_OBJECT

  public:
    // sendPage(message) sends 1724, 1725, 1729, 1727 or 1728 to the main window.
    CVELMOToolBarDlg(const QSize& size, std::function<void(int)> sendPage,
                     QWidget* parent = nullptr);

    // Pages 0-4: the lower four buttons show their highlighted bitmap for the current page.
    void HighlightButton(int page);
    CVykButton* Button(int id) const;
    // The bitmap each button shows now.
    int BitmapOf(int id) const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void SetBitmap(int id, int bitmap);

    CVykButton* m_buttons[5] = {};
    int m_bitmaps[5] = {189, 190, 191, 192, 193};
};

} // namespace velmo::desktop
