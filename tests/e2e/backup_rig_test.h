#pragma once

// A test fixture with the backup rig started after a real sign-in against the loopback server:
// the tree in one temporary folder, the data folder in another.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "foundation/thread_lib.h"
#include "operations/operations_test_support.h"
#include "server/network_test_support.h"
#include "tests/e2e/backup_service_parts.h"

class BackupRigTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ThreadLib::Init();
        SetSessionRateSource([] { return 0xFFFFFFFFu; });
        std::string error;
        ASSERT_TRUE(session.Start(error)) << error;
        std::filesystem::create_directories(Data());
        ASSERT_NO_FATAL_FAILURE(StartParts());
    }
    // The service's parts over the data folder, started (again, after a stop).
    void StartParts()
    {
        parts = std::make_unique<BackupServiceParts>(
            BackupServerSession{session.login.get(), session.environment.get(),
                                session.server->SharedHost(), session.machineGuid,
                                session.registry.File("registry")},
            Data(), tree.Path(), events);
        ASSERT_TRUE(parts->StartUp());
    }
    void TearDown() override
    {
        if (parts)
            parts->ShutDown();
        parts.reset();
        SetSessionRateSource(nullptr);
    }

    std::string Data() const { return data.Path() + "/data"; }
    // The server's file versions of this computer.
    std::vector<testserver::FileVersion> Versions()
    {
        std::lock_guard<std::mutex> guard(session.Store().Mutex());
        const testserver::Machine* machine = session.Store().FindMachine(session.MachineGuidUtf8());
        return machine != nullptr ? machine->files : std::vector<testserver::FileVersion>{};
    }

    TempFolder data;
    TempFolder tree;
    network_test::SignedInServer session;
    RecordingEvents events;
    std::unique_ptr<BackupServiceParts> parts;
};
