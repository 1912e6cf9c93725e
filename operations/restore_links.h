#pragma once

#include <string>

#include "server/download_engine.h"
#include "server/signin_proxy.h"

class CRestoreManager;

// The download engine's links to the restore manager's batch.
RestoreDownloadLinks MakeRestoreDownloadLinks(CRestoreManager& manager);

// The restore manager as the sign-in sees it. A restart always reads the restore list the
// service keeps itself; the path handed in is not opened.
class RestoreSignInLink : public SignInRestoreOperation
{
  public:
    explicit RestoreSignInLink(CRestoreManager& manager) : m_manager(manager) {}
    uint32_t StateWord() override;
    void MarkPaused() override;
    void Restart(const std::string& restoreListPath) override;
    ResumeCounters LiveFigures() override;

  private:
    CRestoreManager& m_manager;
};
