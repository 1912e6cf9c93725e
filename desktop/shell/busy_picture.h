#pragma once

#include <QtGui/QPixmap>
#include <QtWidgets/QLabel>

class QTimer;

// The busy animation: a ring of dots that turns while the picture is shown.
namespace velmo::desktop
{

class CBusyPicture : public QLabel
{
    Q_OBJECT

  public:
    static constexpr int kFrameMs = 80;

    explicit CBusyPicture(QWidget* parent = nullptr);

    // The frame now shown; it moves on every kFrameMs while the picture is visible.
    int Frame() const { return m_frame; }

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void ShowFrame(int frame);

    QPixmap m_strip;
    QTimer* m_timer = nullptr;
    int m_frame = 0;
};

} // namespace velmo::desktop
