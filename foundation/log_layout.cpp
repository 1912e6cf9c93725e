/*
 * Turns log events into lines of text. BasicLayout joins the fields directly, while PatternLayout
 * lets a fixed list of components write in turn to one string stream. The components keep nothing
 * between events.
 */
#include "foundation/log_layout.h"

#include "foundation/log_priority.h"

#include <ctime>
#include <iomanip>
#include <sstream>

std::string BasicLayout::Format(const LogEvent& event) const
{
    return std::to_string(event.time) + "  " + event.categoryName + ":  " + event.message + "\n";
}

void PatternLayout::StringLiteralComponent::Append(std::ostream& out, const LogEvent&) const
{
    out << m_literal;
}

void PatternLayout::MessageComponent::Append(std::ostream& out, const LogEvent& event) const
{
    out << event.message;
}

void PatternLayout::PriorityComponent::Append(std::ostream& out, const LogEvent& event) const
{
    // setw only pads, so a name longer than 16 characters is written whole and shifts the message.
    out << std::left << std::setw(16) << Priority::GetPriorityName(event.priority) << std::setw(0);
}

PatternLayout::TimeStampComponent::TimeStampComponent(const std::string& format)
    : m_format(format.empty() || format == kDateTimeFormat ? kDateTimeFormat : kTimeFormat)
{
    m_format += "   ";
}

void PatternLayout::TimeStampComponent::Append(std::ostream& out, const LogEvent& event) const
{
    constexpr std::size_t kMaxBytes = 100;
    std::time_t t = static_cast<std::time_t>(event.time);
    std::tm local{};
    // If the time can't be converted, only the timestamp is left out; the other components still
    // write.
    if (localtime_r(&t, &local) == nullptr)
        return;
    char text[kMaxBytes];
    // The longer format yields 19 characters plus three spaces for a four-digit year, well within
    // the 100 bytes.
    std::size_t n = std::strftime(text, sizeof text, m_format.c_str(), &local);
    out.write(text, static_cast<std::streamsize>(n));
}

PatternLayout::PatternLayout()
{
    // The order of these calls is the order of the output.
    m_components.push_back(std::make_unique<StringLiteralComponent>("["));
    m_components.push_back(
        std::make_unique<TimeStampComponent>(TimeStampComponent::kDateTimeFormat));
    m_components.push_back(std::make_unique<PriorityComponent>());
    m_components.push_back(std::make_unique<StringLiteralComponent>("] "));
    m_components.push_back(std::make_unique<MessageComponent>());
    m_components.push_back(std::make_unique<StringLiteralComponent>("\n"));
}

PatternLayout::~PatternLayout() = default;

std::string PatternLayout::Format(const LogEvent& event) const
{
    std::ostringstream out;
    for (const auto& component : m_components)
        component->Append(out, event);
    return out.str();
}
