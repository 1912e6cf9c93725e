#pragma once

#include <QtGui/QColor>
#include <QtGui/QPixmap>
#include <QtWidgets/QAbstractButton>

// The program's own push button: it paints face, frame, an icon or a bitmap and its caption by
// state (normal, hovered, pressed, focused, disabled); flat with a hover frame, transparent
// over its parent, or round; with an optional tooltip, hover cursor and link address.
namespace velmo::desktop
{

class UrlOpener;

class CVykButton : public QAbstractButton
{
    Q_OBJECT

  public:
    static constexpr int kOutDark = -3;
    static constexpr int kOutGrey = -2;

    explicit CVykButton(bool round = false, QWidget* parent = nullptr);

    // The in image shows while hovered or pressed, the out image otherwise; outKind kOutDark or
    // kOutGrey makes the out image from the in image. Answers 0, or 1 for an unreadable image.
    int SetIcon(const QImage& in, const QImage& out = {}, int outKind = 0);
    // As SetIcon for bitmaps with a transparent colour.
    int SetBitmapImages(const QImage& in, QRgb transparent, const QImage& out = {},
                        int outKind = 0);
    // 0 shifts by (1, 1), 1 by (0, 2), 2 not at all; any other style answers 6.
    int SetPressShift(int style, bool redraw = true);
    // The pointing hand over the button.
    int SetDefaultCursor();
    // An empty face gives the program font at 14 px, bold.
    void SetButtonFont(const QString& face, int pixelHeight, int weight, bool italic,
                       bool underline);
    void SetTipText(const QString& text);
    // Opened through opener when the button is clicked (empty: nothing is opened).
    void SetLinkAddress(const std::u16string& address, UrlOpener* opener);

    // Colours: backgrounds and texts for hovered/pressed, normal and focused.
    struct Colors {
        QColor backHot, textHot, backNormal, textNormal, backFocus, textFocus;
    };
    Colors m_colors;
    bool m_bShowDisabledBitmap = true;
    QPoint m_imageOrigin{9, 9};
    QPoint m_pressShift{1, 1};
    bool m_bMouseHandling = true;
    bool m_bFlat = true;
    bool m_bTransparent = false;
    bool m_bDefault = false;
    int m_nAlign = 0; // 0 image left of the caption, 1 above it
    bool m_bDrawBorder = true;
    bool m_bDrawFlatFocus = false;
    bool m_bAlwaysTrack = true;
    // Link-style buttons set their captions left-aligned on one line.
    int m_captionFlags = Qt::AlignCenter | Qt::TextWordWrap;

    bool Hovered() const { return m_bHover; }
    // The image shown in the current state: the out image unless pressed or hovered.
    const QPixmap& CurrentImage() const;
    // Where the image is drawn for the current state and caption.
    QRect ImageRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void ClearHover();
    void OpenLink();

    bool m_bRound;
    bool m_bHover = false;
    QPixmap m_in;
    QPixmap m_out;
    QString m_linkAddress;
    UrlOpener* m_opener = nullptr;
};

// A flat button that shows rich text on white.
class CVELMOButton : public QAbstractButton
{
    Q_OBJECT

  public:
    explicit CVELMOButton(QWidget* parent = nullptr);
    void SetMarkup(const QString& html);
    QString Markup() const { return m_html; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString m_html;
};

} // namespace velmo::desktop
