#pragma once

#include "foundation/log_event.h"

#include <memory>
#include <string>

// A chain of filters. Each filter owns the next one of its chain.
class CFilter
{
  public:
    enum Decision { Deny = 0, Neutral = 1, Accept = 2 };

    virtual ~CFilter() = default;
    virtual int Decide(const LogEvent& event) const = 0;

    void SetNext(std::unique_ptr<CFilter> next) { m_next = std::move(next); }
    CFilter* GetNext() const { return m_next.get(); }

    // Asks each filter from this one on until one answers other than Neutral; Neutral when the
    // whole chain is neutral.
    int DecideChain(const LogEvent& event) const;

  private:
    std::unique_ptr<CFilter> m_next;
};

// Accepts exactly the events of threads with its name and denies every other event.
class CThreadNameFilter : public CFilter
{
  public:
    CThreadNameFilter() = default;
    explicit CThreadNameFilter(std::string name) : m_name(std::move(name)) {}

    void SetName(std::string name) { m_name = std::move(name); }
    const std::string& GetName() const { return m_name; }

    int Decide(const LogEvent& event) const override;

  private:
    std::string m_name;
};
