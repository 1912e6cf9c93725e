/*
 * Shows the exit notice, the welcome picture and the first-run question. The exit notice lives on
 * a scheduler timer: each tick moves the bar and polls isDone, and the first true answer stops the
 * timer and accepts the dialog. In the first-run box both answers, Escape and the close box
 * included, pass through MarkFirstRunDone before the dialog closes.
 */
#include "desktop/shell/small_dialogs.h"

#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "desktop/shell/ez_snake_ctrl.h"
#include "desktop/shell/look.h"
#include "desktop/shell/service_api.h"

namespace velmo::desktop
{

namespace
{

// The tint of a colour halfway to white, each channel rounded half up.
QColor HalfTint(const QColor& c)
{
    // Adding 1 before halving rounds the step up: 0 gives 128, 132 gives 194, 239 gives 247 and
    // 255 stays 255.
    const auto tint = [](int v) { return v + (255 - v + 1) / 2; };
    return QColor(tint(c.red()), tint(c.green()), tint(c.blue()));
}

} // namespace

CExitSavingDlg::CExitSavingDlg(Scheduler& scheduler, std::function<bool()> isDone, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_scheduler(scheduler),
      m_isDone(std::move(isDone))
{
    InitShellResources();
    setFixedSize(DialogUnitsToPixels(231, 74));
    m_background = QPixmap(QStringLiteral(":/velmo/exit_notice.png"));

    const int middle = width() / 2;
    m_snake = new CEZSnakeCtrl(this);
    // Centred, 240 wide and 7 high, which leaves 8 pixels free below the bar.
    m_snake->setGeometry(middle - 120, height() - 15, 240, 7);
    const QColor colorA(239, 132, 0);
    m_snake->SetBackgroundColor(palette().color(QPalette::Button));
    // A reference into the control, so the assignments below change its own state.
    SnakeState& state = m_snake->State();
    state.colorA = colorA;
    state.colorB = HalfTint(colorA);
    state.rightColor = state.colorA;
    state.leftColor = state.colorB;
    state.direction = 0;
    state.head = 0;
    state.tail = 0;
    // Started last, since a tick uses m_snake. The callback holds this, so the timer must not
    // outlive the dialog.
    m_timer = m_scheduler.Start(kTickMs, false, [this] { OnTimer(); });
}

CExitSavingDlg::~CExitSavingDlg()
{
    // 0 means OnTimer has already stopped it; otherwise the dialog goes away before isDone
    // answered true.
    if (m_timer != 0)
        m_scheduler.Stop(m_timer);
}

// isDone must be callable, and a slow one holds up the bar because it runs within the tick.
void CExitSavingDlg::OnTimer()
{
    m_snake->Step();
    if (m_isDone()) {
        // Stopped and cleared before accept, so no later tick accepts again and the destructor
        // does not stop it twice.
        m_scheduler.Stop(m_timer);
        m_timer = 0;
        accept();
    }
}

void CExitSavingDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), m_background);
    painter.setPen(Qt::white);
    painter.setFont(ProgramFont(11));
    // The text starts 5 pixels above the middle and is drawn after the picture, which would
    // otherwise cover it.
    const QRect band(0, height() / 2 - 5, width(), 30);
    painter.drawText(band, Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("Please wait while Velmo is exiting..."));
}

CVELMOWelcomeDlg::CVELMOWelcomeDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    InitShellResources();
    setFixedSize(DialogUnitsToPixels(399, 149));
    m_picture = QPixmap(QStringLiteral(":/velmo/welcome.png"));
}

void CVELMOWelcomeDlg::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), m_picture);
}

// firstRunFlag is kept as a reference and written on closing, so the caller's variable must
// outlive the box. api may be null and switchPage empty.
CVykMessageBox::CVykMessageBox(const QString& message, const QString& caption, int& firstRunFlag,
                               ServiceApi* api, std::function<void(int)> switchPage,
                               QWidget* parent)
    : QDialog(parent), m_firstRunFlag(firstRunFlag), m_api(api), m_switchPage(std::move(switchPage))
{
    setWindowTitle(caption);
    setFixedSize(DialogUnitsToPixels(203, 65));
    auto* text = new QLabel(message, this);
    text->setObjectName(QStringLiteral("2090"));
    text->setAlignment(Qt::AlignCenter);
    text->setWordWrap(true);
    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("ok"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    buttons->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text, 1);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &CVykMessageBox::OnOK);
    connect(cancel, &QPushButton::clicked, this, &CVykMessageBox::OnCancel);
}

// The caller's flag is set even without a service; only the stored value then stays unwritten.
void CVykMessageBox::MarkFirstRunDone()
{
    m_firstRunFlag = 1;
    if (m_api != nullptr)
        m_api->WriteRegDword(u"SOFTWARE\\Velmo\\Config", u"First run Flag", 1);
}

// The page is switched first, while the box is still open and the flag not yet set by it.
void CVykMessageBox::OnOK()
{
    if (m_switchPage)
        m_switchPage(1);
    MarkFirstRunDone();
    accept();
}

void CVykMessageBox::OnCancel()
{
    MarkFirstRunDone();
    // Named with its class, because a plain reject() would come back through the override to
    // OnCancel without end.
    QDialog::reject();
}

// QDialog sends Escape and the close box here, so they mark the first run just as the Cancel
// button does.
void CVykMessageBox::reject()
{
    OnCancel();
}

} // namespace velmo::desktop
