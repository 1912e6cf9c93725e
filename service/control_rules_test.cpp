#include "service/control_rules.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(ControlRulesTest, CallersAreRootTheServiceOrVelmoMembers)
{
    // Only uid 1001 is a member, and only of "velmo", so the 1001 row also fails if
    // IsCallerAllowed asks about another group.
    const GroupMembership membership = [](uid_t uid, const char* group) {
        return uid == 1001 && std::string(group) == "velmo";
    };
    struct Case {
        uid_t caller;
        bool allowed;
    } cases[] = {{0, true}, {500, true}, {1001, true}, {1002, false}, {65534, false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsCallerAllowed(c.caller, 500, membership), c.allowed) << c.caller;
    // Uid 1001 was let in above through membership alone; with an empty function the same caller
    // must be refused and nothing may be thrown.
    EXPECT_FALSE(IsCallerAllowed(1001, 500, GroupMembership{}));
}

TEST(ControlRulesTest, NobodyIsInAGroupThatDoesNotExist)
{
    // The first call has a user that exists and a group that does not; the second turns this round
    // with a uid that no account is expected to have. Each lookup must end in false by itself.
    EXPECT_FALSE(UserInGroup(0, "no-such-group-velmo-test"));
    EXPECT_FALSE(UserInGroup(4000000000u, "root"));
}

TEST(ControlRulesTest, StatusCodesOfBackupAndRestore)
{
    // Kind 1 passes the word through, while kind 2 adds 9 except to 0: a restore word of 4 is
    // expected as 13 and a word of 0 as 0.
    struct Case {
        int32_t kind;
        uint32_t word;
        int32_t code;
    } cases[] = {{1, 0, 0}, {1, 5, 5}, {1, 9, 9}, {2, 0, 0}, {2, 1, 10}, {2, 4, 13}, {2, 5, 14}};
    for (const Case& c : cases)
        EXPECT_EQ(StatusCodeFor(c.kind, c.word), c.code) << c.kind << "/" << c.word;
}

TEST(ControlRulesTest, FilePagesAreServedWhenFullOrAllIsLoaded)
{
    // The last row has a page starting at 0xfffffffe and ending at 0x100000000, well inside the
    // loaded count, so it must be served; the row before it starts far past 250 and must not be.
    struct Case {
        uint64_t loaded, total;
        int32_t page, size;
        bool served;
    } cases[] = {
        {250, 250, 0, 100, true},   {250, 250, 1, 100, true},  {250, 250, 2, 100, true},
        {250, 250, 3, 100, false},  {150, 250, 0, 100, true},  {150, 250, 1, 100, false},
        {200, 250, 1, 100, true},   {250, 250, 0, 0, false},   {0, 250, 0, 100, false},
        {250, 0, 0, 100, false},    {250, 250, -1, 100, false},
        // page × size passes 32 bits: no wrap to an early page
        {250, 250, 0x7fffffff, 100, false},
        {0x200000000ull, 0x200000000ull, 0x7fffffff, 2, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilePageServable(c.loaded, c.total, c.page, c.size), c.served)
            << c.loaded << "/" << c.total << " page " << c.page << " size " << c.size;
}

TEST(ControlRulesTest, APageOfAListingThatEndedShortIsAnsweredAsFailed)
{
    using A = FilePageAnswer;
    // The page size is fixed at 100 in the loop below. Rows that differ only in listingRunning or
    // listingFailed show that a failure counts only when no listing runs.
    struct Case {
        uint64_t loaded, total;
        int32_t page;
        bool listingRunning, listingFailed;
        A answer;
    } cases[] = {
        {0, 250, 0, false, false, A::NotYet}, {0, 250, 0, false, true, A::Failed},
        {100, 250, 1, false, false, A::NotYet}, {100, 250, 1, false, true, A::Failed},
        {250, 250, 2, false, true, A::Serve}, // what is loaded is still served
        {250, 250, 3, false, false, A::NotYet},
        // While the server's pages still arrive, the whole pages stored so far are served and
        // the others are not ready yet, even with an earlier listing of the point failed.
        {200, 250, 0, true, false, A::Serve}, {200, 250, 1, true, false, A::Serve},
        {200, 250, 2, true, false, A::NotYet}, {150, 250, 1, true, false, A::NotYet},
        {0, 250, 0, true, true, A::NotYet}, {100, 250, 1, true, true, A::NotYet},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilePageAnswerFor(c.loaded, c.total, c.page, 100, c.listingRunning,
                                    c.listingFailed),
                  c.answer)
            << c.loaded << "/" << c.total << " page " << c.page << " running "
            << c.listingRunning << " failed " << c.listingFailed;
}

TEST(ControlRulesTest, AServedPageHoldsTheRecordsLoadedOfIt)
{
    EXPECT_EQ(FilePageRecords(250, 0, 100), 100u);
    EXPECT_EQ(FilePageRecords(250, 2, 100), 50u);
    EXPECT_EQ(FilePageRecords(250, 3, 100), 0u);
    EXPECT_EQ(FilePageRecords(250, -1, 100), 0u);
    EXPECT_EQ(FilePageRecords(250, 0, 0), 0u);
    // Page 0x7fffffff of 4 starts at 0x1fffffffc, which leaves exactly 4 records before
    // 0x200000000. A product cut to 32 bits would start elsewhere.
    EXPECT_EQ(FilePageRecords(0x200000000ull, 0x7fffffff, 4), 4u);
}

// No secret is handed out or taken over the bus: the sign-in password stays with the desktop
// program's user, the session secret with the service.
TEST(ControlRulesTest, NoSecretPassesEitherWay)
{
    // The second row repeats the first in lower case, since registry names are compared without
    // regard to case and a refusal must not depend on spelling.
    const std::pair<const char*, const char*> secrets[] = {
        {"SOFTWARE\\Velmo\\Config", "PSW"},
        {"software\\velmo\\config", "psw"},
        {"SOFTWARE\\Velmo\\Status", "SessionSecret"},
    };
    for (const auto& [key, name] : secrets)
        for (const RegistryValueKind kind : {RegistryValueKind::Text, RegistryValueKind::Number})
            EXPECT_FALSE(RegistryValueAllowed(key, name, kind)) << key << " " << name;
}

TEST(ControlRulesTest, OnlyTheDesktopsOwnRegistryValuesPass)
{
    using K = RegistryValueKind;
    // The refused rows each break one condition: the right name with the wrong kind, an unlisted
    // name, another key, a key with a trailing "..", or empty names. Key, name and kind must match
    // the same table entry.
    struct Case {
        const char* key;
        const char* name;
        K kind;
        bool allowed;
    } cases[] = {
        {"SOFTWARE\\Velmo\\Config", "UserName", K::Text, true},
        {"software\\velmo\\config", "username", K::Text, true},
        {"SOFTWARE\\Velmo\\Config", "SignIn_Flag", K::Number, true},
        {"SOFTWARE\\Velmo\\Config", "First run Flag", K::Number, true},
        {"SOFTWARE\\Velmo\\Velmo Client", "UnInstall_Tag", K::Number, true},
        {"SOFTWARE\\Velmo\\Config", "UserName", K::Number, false},
        {"SOFTWARE\\Velmo\\Config", "SignIn_Flag", K::Text, false},
        {"SOFTWARE\\Velmo\\Config", "ServerName", K::Text, false},
        {"SOFTWARE\\Velmo\\Status", "CurrentStatus", K::Number, false},
        {"SOFTWARE\\Velmo\\Config\\..", "UserName", K::Text, false},
        {"", "", K::Text, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RegistryValueAllowed(c.key, c.name, c.kind), c.allowed) << c.key << " " << c.name;
}

} // namespace
