#pragma once

// Test double of the upload admin for the HTTP tests (header only, test code).

#include <string>

#include "server/http_transport.h"

class FakeUploadAdmin : public UploadExchangeAdmin
{
  public:
    bool GetStopFlag() override { return stop; }
    bool HasCurrentJob() override { return hasJob; }
    std::u16string JobCookie() override { return cookie; }
    void SetJobCookie(const std::u16string& value) override { cookie = value; }

    bool stop = false;
    bool hasJob = true;
    std::u16string cookie;
};
