/*
 * Builds a settings page that limits backup and restore rates, and moves its values between the
 * controls and a PerformanceOptions record. LoadOptions has to run first: until it sets m_bLoaded,
 * ReRead reports nothing. After that a user action leads to ReRead, which compares Current() with
 * m_snapshot and tells the sheet about a difference. m_bUpdating holds back the slider and picker
 * handlers while LoadOptions fills the controls. Rates are held in KB/s here and become bytes when
 * ApplyOptions writes them to the application's options.
 */
#include "desktop/pages/opt_pfm.h"

#include <algorithm>
#include <cstdint>

#include <QtGui/QPainter>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSlider>
#include <QtWidgets/QTimeEdit>

#include "desktop/pages/opt_page_dlg.h"
#include "desktop/pages/opt_text.h"
#include "desktop/shell/dialog_units.h"
#include "desktop/shell/image_fit.h"
#include "desktop/shell/key_filter.h"
#include "desktop/shell/velmo_gui_app.h"
#include "platform/locations.h"

namespace velmo::desktop
{

namespace
{

constexpr int kMinRate = 25;
constexpr int kMaxRate = 2048;

QString ArrowPath(const CVELMOGUIApp& app)
{
    return QString::fromStdString(platform::JoinPath(app.m_strProgramDir, "res/arrow.png"));
}

// The stored rate is a 32-bit count of bytes: a larger rate keeps the largest one.
int32_t KbToBytes(int kb)
{
    // The product is formed in 64 bits because an int could overflow before the cap applied:
    // 2097151 KB gives 2147482624 and fits, while 2097152 KB gives 2147483648 and is stored as
    // 2147483647.
    return static_cast<int32_t>(std::min<int64_t>(int64_t{kb} * 1024, INT32_MAX));
}

QTimeEdit* MakePicker(QWidget* parent, const char* id, QRect rect)
{
    auto* picker = new QTimeEdit(parent);
    picker->setObjectName(QString::fromLatin1(id));
    picker->setGeometry(rect);
    // The format is computed from the picker's width, so the geometry has to be set before this
    // line.
    picker->setDisplayFormat(QString::fromStdU16String(PickerFormat(picker->width())));
    return picker;
}

QSlider* MakeSlider(QWidget* parent, const char* id, QRect rect)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(id));
    // The range comes before the value: a new slider spans 0 to 99 and would cut 1024 down to 99.
    slider->setRange(kMinRate, kMaxRate);
    slider->setValue(1024);
    slider->setGeometry(rect);
    return slider;
}

} // namespace

// The signals are connected last, so values set while the controls are built do not reach the
// handlers. The controls belong to the page as their Qt parent, while app and sheet are held by
// reference and must outlive it.
COptPfm::COptPfm(CVELMOGUIApp& app, CVELMOOptPageDlg& sheet) : m_app(app), m_sheet(sheet)
{
    setObjectName(QStringLiteral("180"));
    KeyFilter::Apply(this, KeyFilter::kAll);
    setWindowTitle(OptText(opttext::IDD_OPTPFM));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    m_backup = new QCheckBox(OptText(opttext::IDC_OPTPFM_CHECK1), this);
    m_backup->setObjectName(QStringLiteral("1059"));
    m_backup->setGeometry(DialogUnitsRect(10, 10, 160, 12));
    m_backupSlider = MakeSlider(this, "1051", DialogUnitsRect(20, 26, 170, 16));
    m_backupRate = new QLabel(OptText(opttext::IDC_OPTPFM_RATE), this);
    m_backupRate->setObjectName(QStringLiteral("1096"));
    m_backupRate->setGeometry(DialogUnitsRect(196, 28, 80, 12));
    m_restore = new QCheckBox(OptText(opttext::IDC_OPTPFM_CHECK2), this);
    m_restore->setObjectName(QStringLiteral("1060"));
    m_restore->setGeometry(DialogUnitsRect(10, 50, 160, 12));
    m_restoreSlider = MakeSlider(this, "1052", DialogUnitsRect(20, 66, 170, 16));
    m_restoreRate = new QLabel(this);
    m_restoreRate->setObjectName(QStringLiteral("2058"));
    m_restoreRate->setGeometry(DialogUnitsRect(196, 68, 80, 12));
    m_always = new QRadioButton(OptText(opttext::IDC_OPTPFM_RADIO1), this);
    m_always->setObjectName(QStringLiteral("1061"));
    m_always->setGeometry(DialogUnitsRect(10, 94, 120, 12));
    m_between = new QRadioButton(OptText(opttext::IDC_OPTPFM_RADIO2), this);
    m_between->setObjectName(QStringLiteral("1063"));
    m_between->setGeometry(DialogUnitsRect(10, 112, 80, 12));
    auto* group = new QButtonGroup(this);
    group->addButton(m_always);
    group->addButton(m_between);
    m_always->setChecked(true);
    m_start = MakePicker(this, "1094", DialogUnitsRect(92, 110, 50, 14));
    m_end = MakePicker(this, "1095", DialogUnitsRect(170, 110, 50, 14));
    // The arrow between the two pickers.
    m_arrow = Util_GetImageFitRect(ArrowPath(app), DialogUnitsRect(146, 110, 20, 14));
    m_and = new QLabel(this);
    m_and->setObjectName(QStringLiteral("1064"));

    for (QCheckBox* box : {m_backup, m_restore}) {
        // Qt emits clicked for a click but not for setChecked, so these handlers need no
        // m_bUpdating test. The picker and slider signals below also fire when code sets a value.
        connect(box, &QCheckBox::clicked, this, [this] {
            UpdateThrottleControls();
            ReRead();
        });
    }
    for (QRadioButton* radio : {m_always, m_between}) {
        connect(radio, &QRadioButton::clicked, this, [this] {
            UpdateThrottleControls();
            ReRead();
        });
    }
    for (QTimeEdit* picker : {m_start, m_end}) {
        connect(picker, &QTimeEdit::timeChanged, this, [this] {
            if (!m_bUpdating)
                ReRead();
        });
    }
    connect(m_backupSlider, &QSlider::valueChanged, this, [this](int value) {
        if (m_bUpdating)
            return;
        // The rate in force lives in the member, not in the slider, because a loaded rate may lie
        // outside the slider's range.
        m_backupKb = value;
        m_backupRate->setText(QString::fromStdU16String(RateText(value)));
        ReRead();
    });
    connect(m_restoreSlider, &QSlider::valueChanged, this, [this](int value) {
        if (m_bUpdating)
            return;
        m_restoreKb = value;
        m_restoreRate->setText(QString::fromStdU16String(RateText(value)));
        ReRead();
    });
}

// Rates and seconds come from members because the controls cannot hold them in full. A loaded
// start of 08:30:45 shows as 08:30 and is put together again as "08:30:45"; moving the picker to
// 09:00 then gives "09:00:45".
PerformanceOptions COptPfm::Current() const
{
    const QTime start = m_start->time(), end = m_end->time();
    return {m_backup->isChecked() ? 1 : 0,
            m_restore->isChecked() ? 1 : 0,
            m_backupKb,
            m_restoreKb,
            FormatClockTime({start.hour(), start.minute(), m_startSeconds}),
            FormatClockTime({end.hour(), end.minute(), m_endSeconds}),
            m_always->isChecked() ? 1 : 0};
}

// Takes the rates in KB/s, unlike the record ApplyOptions stores, which has bytes. With a rate of
// 4096 the slider stops at 2048, while the label reads "4.00 MB/s" and the member keeps 4096.
void COptPfm::LoadOptions(const PerformanceOptions& record)
{
    m_bUpdating = true;
    m_backupKb = record.m_nBackupBandWidth;
    m_restoreKb = record.m_nRestoreBandWidth;
    // A time that does not parse is loaded as 00:00:00.
    const ClockTime start = ParseClockTime(record.m_strStartTime).value_or(ClockTime{});
    const ClockTime end = ParseClockTime(record.m_strEndTime).value_or(ClockTime{});
    m_startSeconds = start.seconds;
    m_endSeconds = end.seconds;
    (record.m_bAlwaysThrottle != 0 ? m_always : m_between)->setChecked(true);
    m_backup->setChecked(record.m_bEnableBackupThrottling != 0);
    m_restore->setChecked(record.m_bEnableRestoreThrottling != 0);
    m_backupSlider->setValue(record.m_nBackupBandWidth);
    m_restoreSlider->setValue(record.m_nRestoreBandWidth);
    m_backupRate->setText(QString::fromStdU16String(RateText(record.m_nBackupBandWidth)));
    m_restoreRate->setText(QString::fromStdU16String(RateText(record.m_nRestoreBandWidth)));
    m_start->setTime(QTime(start.hours, start.minutes));
    m_end->setTime(QTime(end.hours, end.minutes));
    m_bUpdating = false;
    // The snapshot is read back from the filled controls rather than copied from the record, so a
    // time that is merely reformatted, "8:5:0" to "08:05:00", does not count as a change.
    m_snapshot = Current();
    UpdateThrottleControls();
    m_bLoaded = true;
}

// Changes what is enabled and leaves the values alone, so the rate of a direction that is switched
// off is still stored by ApplyOptions. The time window needs both the second radio and at least
// one checked box.
void COptPfm::UpdateThrottleControls()
{
    const bool backup = m_backup->isChecked(), restore = m_restore->isChecked();
    m_always->setEnabled(backup || restore);
    m_between->setEnabled(backup || restore);
    m_backupRate->setEnabled(backup);
    m_backupSlider->setEnabled(backup);
    m_restoreRate->setEnabled(restore);
    m_restoreSlider->setEnabled(restore);
    const bool window = m_between->isChecked() && (backup || restore);
    m_start->setEnabled(window);
    m_end->setEnabled(window);
    m_and->setEnabled(window);
}

void COptPfm::ReRead()
{
    if (m_bLoaded)
        DetectChanges();
}

void COptPfm::DetectChanges()
{
    const PerformanceOptions now = Current();
    if (!(now == m_snapshot))
        m_sheet.SetApplyState(1, kBitPerformance);
    // Moving the snapshot forward makes one change count once. Going back to the earlier value is
    // a new difference and is reported again.
    m_snapshot = now;
}

// Reads the page once more so that a difference not yet reported reaches the sheet. Current()
// delivers KB/s, so both rates are replaced before the record is stored: 1024 becomes 1048576.
int COptPfm::ApplyOptions()
{
    ReRead();
    PerformanceOptions record = Current();
    record.m_nBackupBandWidth = KbToBytes(m_backupKb);
    record.m_nRestoreBandWidth = KbToBytes(m_restoreKb);
    m_app.m_options.m_performance = record;
    return 1;
}

void COptPfm::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    // The image is loaded at each paint; if that fails, the page simply appears without the arrow.
    const QImage arrow(ArrowPath(m_app));
    if (arrow.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(m_arrow, arrow);
}

} // namespace velmo::desktop
