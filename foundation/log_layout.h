#pragma once

#include "foundation/log_event.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

// Turns an event into the text of one log line.
class Layout
{
  public:
    virtual ~Layout() = default;
    virtual std::string Format(const LogEvent& event) const = 0;
};

// "<seconds>  <category>:  <message>\n"
class BasicLayout : public Layout
{
  public:
    std::string Format(const LogEvent& event) const override;
};

// "[<local time>   <priority padded to 16>] <message>\n". The pattern text is kept for
// reference only; the component list is always the fixed one.
class PatternLayout : public Layout
{
  public:
    class PatternComponent
    {
      public:
        virtual ~PatternComponent() = default;
        virtual void Append(std::ostream& out, const LogEvent& event) const = 0;
    };
    class StringLiteralComponent;
    class MessageComponent;
    class PriorityComponent;
    class TimeStampComponent;

    static constexpr const char* kDefaultPattern = "%m%n";

    PatternLayout();
    ~PatternLayout() override;

    std::string Format(const LogEvent& event) const override;
    const std::string& GetConversionPattern() const { return m_pattern; }

  private:
    std::string m_pattern = kDefaultPattern;
    std::vector<std::unique_ptr<PatternComponent>> m_components;
};

class PatternLayout::StringLiteralComponent : public PatternComponent
{
  public:
    explicit StringLiteralComponent(std::string literal) : m_literal(std::move(literal)) {}
    void Append(std::ostream& out, const LogEvent& event) const override;

  private:
    std::string m_literal;
};

class PatternLayout::MessageComponent : public PatternComponent
{
  public:
    void Append(std::ostream& out, const LogEvent& event) const override;
};

// The priority name, left-aligned and padded with spaces to 16 characters.
class PatternLayout::PriorityComponent : public PatternComponent
{
  public:
    void Append(std::ostream& out, const LogEvent& event) const override;
};

// The event time in local time through strftime, followed by three spaces. An empty format or
// "%Y-%m-%d %H:%M:%S" gives the date and time; any other text gives "%H:%M:%S".
class PatternLayout::TimeStampComponent : public PatternComponent
{
  public:
    static constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";
    static constexpr const char* kTimeFormat = "%H:%M:%S";

    explicit TimeStampComponent(const std::string& format);
    void Append(std::ostream& out, const LogEvent& event) const override;

  private:
    std::string m_format;
};
