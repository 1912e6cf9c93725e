#pragma once

#include <cstdint>
#include <string>

#include <QtWidgets/QWidget>

class QLabel;

// The main window's status bar: storage used, the next scheduled backup and the account type,
// each a label in dark grey and a value coloured by its state.
namespace velmo::desktop
{

enum class ValueRun {
    Normal,          // #365f91
    StorageWarning,  // #FA833A, 80 % of the space used
    StorageCritical, // #FF0032, 90 %
    NoSchedule,      // #365f91 underlined
    Hover,           // #FF4D00
    HoverNoSchedule, // #FF4D00 underlined
};

// The value's colour for used against total bytes.
ValueRun StorageRun(uint64_t used, uint64_t total);
// One pane's rich text; label and value are shown as plain text.
QString PaneMarkup(const std::u16string& label, ValueRun run, const std::u16string& value);
// The schedule value for the service's next-backup time: local "%Y-%m-%d %H:%M".
std::u16string ScheduleText(int64_t serviceTime);

// The mouse zones over a bar of width W (exclusive bounds).
bool InScheduleHoverZone(int x, int width);
bool InScheduleClickZone(int x, int width);
bool InAccountHoverZone(int x, int width);
bool InAccountClickZone(int x, int width);

class CVelmoStatusBar : public QWidget
{
    Q_OBJECT

  public:
    // width: the main window's client width, which sets the panes' widths.
    CVelmoStatusBar(int width, QWidget* parent = nullptr);

    void UpdateStorageSpaceText(uint64_t used, uint64_t total);
    // enabled: scheduled backups are on; time: the service's next-backup time.
    void UpdateNextScheduleText(int64_t time, bool enabled);
    void UpdateNextSchedulePane(bool hover);
    void SetAccountType(const std::u16string& text);
    void UpdateAccountTypePane(bool hover);

    const std::u16string& ScheduleValue() const { return m_strSchedule; }
    int64_t NextScheduleTime() const { return m_llNextSchedule; }
    QLabel* Pane(int index) const { return m_panes[index]; }

  signals:
    void scheduleClicked();
    void accountClicked();

  protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    void SetPane(int index, const std::u16string& label, ValueRun run, const std::u16string& value);

    QLabel* m_panes[3] = {nullptr, nullptr, nullptr};
    std::u16string m_strSchedule;
    std::u16string m_strAccountType;
    int64_t m_llNextSchedule = 0;
};

} // namespace velmo::desktop
