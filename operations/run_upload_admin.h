#pragma once

#include <mutex>
#include <string>

#include "server/http_transport.h"

// The stop source of the run's own transfer exchanges (the done report): an upload admin with
// no job, whose stop flag pause and cancel set.
class RunUploadAdmin : public UploadExchangeAdmin
{
  public:
    void SetStopFlag(bool stop)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = stop;
    }
    bool GetStopFlag() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_stop;
    }
    bool HasCurrentJob() override { return false; }
    std::u16string JobCookie() override { return {}; }
    void SetJobCookie(const std::u16string&) override {}

  private:
    std::mutex m_lock;
    bool m_stop = false;
};
