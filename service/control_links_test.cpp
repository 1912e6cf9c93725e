#include "service/control_backup_links.h"
#include "service/control_restore_links.h"

#include <gtest/gtest.h>

#include "platform/hresult.h"

namespace {

TEST(ControlRestoreLinksTest, TheResultCodeIsTakenOnlyWhenSet)
{
    struct Case {
        uint32_t word;
        int32_t hr;
        int32_t code;
        uint32_t after;
    } cases[] = {{3, S_OK, 1, 0}, {2, S_OK, 0, 0}, {0, S_FALSE, -7, 0}, {1, S_FALSE, -7, 1},
                 {4, S_FALSE, -7, 4}};
    for (const Case& c : cases) {
        std::atomic<uint32_t> word{c.word};
        int32_t code = -7;
        EXPECT_EQ(TakeRestoreResultCode(word, code), c.hr) << c.word;
        EXPECT_EQ(code, c.code) << c.word;
        EXPECT_EQ(word.load(), c.after) << c.word;
    }
}

TEST(ControlBackupLinksTest, ScheduleStatesAsTheDesktopSeesThem)
{
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 0}, {-1, 0}};
    for (const auto& [state, shown] : cases)
        EXPECT_EQ(ScheduleStateForDesktop(state), shown) << state;
}

} // namespace
