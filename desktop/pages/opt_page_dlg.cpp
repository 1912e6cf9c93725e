/*
 * Holds the three option pages in tabs over one Apply button and carries the options between the
 * application's COptionManager and the pages. LoadOptionsIntoPages loads the sections and fills
 * the pages; SetApplyState takes reports of changes and switches the button; Apply has the pages
 * store their values, saves the sections and, where the schedule calls for it, fetches the next
 * run time for the main window. m_lastKind links these steps by keeping the schedule kind of the
 * last load or apply. COptWarningDlg is a separate question that ends with a number for apply or
 * discard.
 */
#include "desktop/pages/opt_page_dlg.h"

#include <QtGui/QKeyEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QTabWidget>

#include "desktop/pages/opt_adv.h"
#include "desktop/pages/opt_pfm.h"
#include "desktop/pages/opt_sch.h"
#include "desktop/pages/opt_text.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/main_window.h"
#include "desktop/shell/velmo_gui_app.h"

namespace velmo::desktop
{

CVELMOOptPageDlg::CVELMOOptPageDlg(CVELMOGUIApp& app, QWidget* parent) : QWidget(parent), m_app(app)
{
    setObjectName(QStringLiteral("161"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    m_tabs = new QTabWidget(this);
    // The pages are built before m_apply exists, and SetApplyState uses that pointer, so a page
    // must not report changes from its constructor.
    m_pfm = new COptPfm(app, *this);
    m_sch = new COptSch(app, *this);
    m_adv = new COptAdv(app, *this);
    // addTab makes the tab widget the owner of each page. The order here sets the indexes for
    // SetActivePage: 0 is m_sch, 1 is m_pfm and 2 is m_adv. The captions come from the window
    // titles, which must be set by now.
    m_tabs->addTab(m_sch, m_sch->windowTitle());
    m_tabs->addTab(m_pfm, m_pfm->windowTitle());
    m_tabs->addTab(m_adv, m_adv->windowTitle());
    m_apply = new QPushButton(OptText(opttext::IDC_WARNING_OK), this);
    m_apply->setObjectName(QStringLiteral("1"));
    m_apply->setAutoDefault(false);
    m_apply->setEnabled(false);
    connect(m_apply, &QPushButton::clicked, this, &CVELMOOptPageDlg::ApplyButtonForm);
    // Escape closes nothing; Enter and Space on the tabs and the Apply button apply the
    // options. The pages neutralise all of them.
    KeyFilter::Apply(this, KeyFilter::kNoEscape | KeyFilter::kNoBreak | KeyFilter::kAltF4Hides);
    for (QWidget* w : {static_cast<QWidget*>(m_tabs->tabBar()), static_cast<QWidget*>(m_apply)})
        w->installEventFilter(this);
    resize(DialogUnitsToPixels(300, 200));
}

CVELMOOptPageDlg::~CVELMOOptPageDlg() = default;

void CVELMOOptPageDlg::resizeEvent(QResizeEvent*)
{
    const QSize button = DialogUnitsToPixels(50, 14);
    const int bottom = height() - button.height() - 8;
    // The tabs start at 6 and end 8 pixels above the button: with a height of 400 and a button of
    // 28, bottom is 364 and the tabs run from 6 to 356.
    m_tabs->setGeometry(6, 6, width() - 12, bottom - 14);
    m_apply->setGeometry(width() - 7 - button.width(), bottom, button.width(), button.height());
}

bool CVELMOOptPageDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
            // The key press is swallowed, so Space on the Apply button does not click it as well
            // and apply twice. On the tab bar the keys apply even while the button is disabled, as
            // m_bApplyPending is not looked at.
            ApplyKeyForm();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CVELMOOptPageDlg::LoadOptionsIntoPages()
{
    COptionManager& options = m_app.m_options;
    ServiceApi* api = m_app.Client();
    options.LoadSchedulingOptions(api);
    options.LoadPerformanceOptions(api);
    options.LoadAdvancedOptions(api);
    // A copy, so the page and m_lastKind get the same values whatever the pages do to the manager
    // while they load.
    const SchedulingOptions scheduling = options.m_scheduling;
    m_pfm->LoadOptions(options.m_performance);
    m_sch->LoadOptions(scheduling);
    m_adv->LoadOptions(options.m_advanced);
    m_lastKind = scheduling.m_nScheduleFlag;
}

void CVELMOOptPageDlg::SetApplyState(int valid, int pageBit)
{
    // The button follows the mask's answer and not the valid argument itself, so one page's report
    // does not alone decide its state.
    m_bApplyPending = m_mask.Set(valid, pageBit);
    m_apply->setEnabled(m_bApplyPending);
}

void CVELMOOptPageDlg::ApplyButtonForm()
{
    Apply(true);
}

void CVELMOOptPageDlg::ApplyKeyForm()
{
    Apply(false);
}

void CVELMOOptPageDlg::Apply(bool buttonForm)
{
    // All three pages store their values before the result is looked at, and only the Advanced
    // page can stop the apply. A refusal ends the button form before anything is saved; the key
    // form goes on and saves with m_advanced as it was.
    m_sch->ApplyOptions();
    m_pfm->ApplyOptions();
    const int advanced = m_adv->ApplyOptions();
    if (buttonForm && advanced == 0) {
        m_bApplied = false;
        return;
    }
    COptionManager& options = m_app.m_options;
    ServiceApi* api = m_app.Client();
    options.SaveSchedulingOptions(api);
    options.SavePerformanceOptions(api);
    options.SaveAdvancedOptions(api);
    const SchedulingOptions scheduling = options.m_scheduling;
    // A changed kind is enough, for example m_lastKind 1 and now 2, and so is a schedule that is
    // switched off, even if nothing about it changed.
    if (m_bScheduleChanged || scheduling.m_nScheduleFlag != m_lastKind ||
        scheduling.m_bEnableScheduled == 0) {
        int64_t next = 0;
        // Without a service client next stays 0, and the main window is still given that value.
        if (api != nullptr)
            api->SetOptionsApply(1, next);
        if (auto* window = dynamic_cast<CVELMOGUIDlg*>(m_app.MainWindow()))
            window->UpdateNextScheduleText(next);
    }
    m_lastKind = scheduling.m_nScheduleFlag;
    m_bScheduleChanged = false;
    SetApplyState(0, 0);
    // Only the button form writes m_bApplied; after the key form it keeps its earlier value.
    if (buttonForm)
        m_bApplied = true;
}

void CVELMOOptPageDlg::SetActivePage(int index)
{
    m_tabs->setCurrentIndex(index);
}

COptWarningDlg::COptWarningDlg(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("240"));
    setWindowTitle(OptText(opttext::IDC_WARNING_VELMO));
    setFixedSize(DialogUnitsToPixels(187, 64));
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("2047"));
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(32, 32));
    icon->setGeometry(DialogUnitsRect(10, 10, 22, 22));
    auto* question = new QLabel(OptText(opttext::IDS_WARNING_STATIC1), this);
    question->setObjectName(QStringLiteral("2080"));
    question->setWordWrap(true);
    question->setGeometry(DialogUnitsRect(38, 12, 142, 20));
    auto* apply = new QPushButton(OptText(opttext::IDC_WARNING_OK), this);
    apply->setObjectName(QStringLiteral("1"));
    apply->setDefault(true);
    apply->setGeometry(DialogUnitsRect(42, 42, 50, 14));
    auto* discard = new QPushButton(OptText(opttext::IDC_WARNING_CANCEL), this);
    discard->setObjectName(QStringLiteral("2"));
    discard->setGeometry(DialogUnitsRect(100, 42, 50, 14));
    // Apply ends with 1, which equals QDialog::Accepted, and discard with 2, while Escape or
    // closing the window gives 0. A caller must tell three results apart, not just accepted from
    // rejected.
    connect(apply, &QPushButton::clicked, this, [this] { done(1); });
    connect(discard, &QPushButton::clicked, this, [this] { done(2); });
}

} // namespace velmo::desktop
