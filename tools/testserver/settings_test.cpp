// Command line, account config and fault rules: what the tests and the run command hand in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tools/testserver/account_config.h"
#include "tools/testserver/fault_injection.h"
#include "tools/testserver/server_options.h"

namespace testserver
{
namespace
{

// Covers the rule text: a protocol number or "*", one action with its value, then an optional
// count or time limit, all separated by colons.
TEST(FaultRules, ParsesEachKindAndRefusesNonsense)
{
    const auto code = ParseFaultRule("205:code=11:count=2", nullptr);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->protocolId, 205);
    EXPECT_EQ(code->kind, FaultRule::Kind::Code);
    EXPECT_EQ(code->value, 11);
    EXPECT_EQ(code->remaining, 2);
    // The wildcard is stored as protocol 0, and a rule without a count is good for one use.
    const auto any = ParseFaultRule("*:refuse=503", nullptr);
    ASSERT_TRUE(any);
    EXPECT_EQ(any->protocolId, 0);
    EXPECT_EQ(any->kind, FaultRule::Kind::Refuse);
    EXPECT_EQ(any->remaining, 1);
    // Zero is a valid drop value, while drop=-1 is among the refused texts below.
    const auto drop = ParseFaultRule("211:drop=0", nullptr);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->kind, FaultRule::Kind::Drop);
    const auto rekey = ParseFaultRule("206:rekey=1:for=250", nullptr);
    ASSERT_TRUE(rekey);
    EXPECT_EQ(rekey->kind, FaultRule::Kind::Rekey);
    EXPECT_EQ(rekey->forMs, 250);

    // Each text breaks one thing, such as a missing action, an unaccepted protocol number, a value
    // that is not a number, a zero count or time, two actions in one rule, or an unknown key. Each
    // must also leave a message in error.
    for (const char* bad :
         {"", "205", "200:code=1", "226:code=1", "205:code=x", "205:refuse=200", "205:drop=-1",
          "205:code=1:count=0", "205:code=1:drop=5", "205:colour=3", "205:code",
          "205:rekey=1:for=0", "205:rekey=1:code=3"}) {
        std::string error;
        EXPECT_FALSE(ParseFaultRule(bad, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

// Follows two overlapping rules through their uses. The first 205 request takes the code rule,
// added earlier, although the wildcard matches too. The 204 request can match only the wildcard
// and spends its single use. The next 205 takes the second and last use of the code rule, so the
// fourth request finds nothing.
TEST(FaultRules, InjectorUsesRulesUpToTheirCountInOrder)
{
    FaultInjector faults;
    faults.Add(*ParseFaultRule("205:code=11:count=2", nullptr));
    faults.Add(*ParseFaultRule("*:refuse=500", nullptr));
    EXPECT_EQ(faults.Take(205)->value, 11);
    EXPECT_EQ(faults.Take(204)->value, 500); // the wildcard, used up
    EXPECT_EQ(faults.Take(205)->value, 11);
    EXPECT_FALSE(faults.Take(205));
    // A fresh rule that would match 204, so the empty result after Clear shows that unused rules
    // are removed as well.
    faults.Add(*ParseFaultRule("204:code=2", nullptr));
    faults.Clear();
    EXPECT_FALSE(faults.Take(204));
}

// A rule for a time matches every request until its time is up, then is gone.
TEST(FaultRules, ARuleForATimeMatchesEveryRequestUntilItEnds)
{
    FaultInjector faults;
    faults.Add(*ParseFaultRule("*:refuse=503:for=300", nullptr));
    // Fifty matches show that the default of one use does not limit a rule with a time. The loop
    // has to finish within the 300 ms of the rule.
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(faults.Take(205)->value, 503) << i;
    EXPECT_FALSE(faults.Empty());
    // Sleeps 100 ms longer than the rule lasts, so the limit has passed however quickly the loop
    // ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(faults.Take(205));
    EXPECT_TRUE(faults.Empty());
}

// The password "p = q" shows that a line is split at its first equals sign only. The second
// section has no spaces around the sign and ends in CR LF, and neither may end up in the value.
TEST(AccountConfig, ReadsSectionsAndRefusesBadLines)
{
    const auto accounts = ParseAccounts("# test accounts\n"
                                        "[account]\n"
                                        "email = a@b.c\n"
                                        "password = p = q\n"
                                        "quota = 1000\n"
                                        "update-version = 1020003\n"
                                        "update-url = http://h/u/setup.bin\n"
                                        "update-required = 1\n"
                                        "\n[account]\nemail=x@y.z\r\n",
                                        nullptr);
    ASSERT_TRUE(accounts);
    ASSERT_EQ(accounts->size(), 2u);
    EXPECT_EQ((*accounts)[0].password, "p = q");
    EXPECT_EQ((*accounts)[0].quota, 1000u);
    EXPECT_EQ((*accounts)[0].update.version, 1020003);
    EXPECT_TRUE((*accounts)[0].update.required);
    EXPECT_EQ((*accounts)[1].email, "x@y.z");
    // An account without a quota line gets 10 GiB, which is 10737418240 bytes.
    EXPECT_EQ((*accounts)[1].quota, uint64_t{10} << 30);

    // In order: a setting before any section, a quota that is not a number, an unknown key, an
    // account without an email, and a line without an equals sign.
    for (const char* bad : {"email = a@b.c\n", "[account]\nemail = a\nquota = lots\n",
                            "[account]\nemail = a\ncolour = red\n", "[account]\npassword = s\n",
                            "[account]\nemail = a\njust words\n"}) {
        std::string error;
        EXPECT_FALSE(ParseAccounts(bad, &error)) << bad;
        // Three of these texts end in "s" and a line break, so an error that quoted such a line
        // whole, the password line included, would fail here.
        EXPECT_EQ(error.find("s\n"), std::string::npos);
    }
}

TEST(ServerOptions, CommandLine)
{
    std::string error;
    // The password "pa:ss" keeps its colon because the account is split at the first one. The
    // --chunked switch sits between options with values to show that it does not swallow the next
    // argument.
    const auto options =
        ParseCommandLine({"--data", "/tmp/d", "--http-port", "0", "--https-port", "8443", "--cert",
                          "c.pem", "--key", "k.pem", "--account", "a@b.c:pa:ss", "--fault",
                          "204:code=2", "--chunked", "--block-delay-ms", "25"},
                         &error);
    ASSERT_TRUE(options) << error;
    EXPECT_EQ(options->dataFolder, "/tmp/d");
    EXPECT_EQ(options->httpsPort, 8443);
    ASSERT_EQ(options->seedAccounts.size(), 1u);
    EXPECT_EQ(options->seedAccounts[0].email, "a@b.c");
    EXPECT_EQ(options->seedAccounts[0].password, "pa:ss");
    EXPECT_EQ(options->faults.size(), 1u);
    EXPECT_TRUE(options->chunkedReplies);
    EXPECT_EQ(options->blockDelayMs, 25);

    // The later cases give all required options, so only the last pair can be the cause: a port
    // above 65535, an account without a colon, and an unknown option. The lone --data fails for
    // want of a value.
    const std::vector<std::vector<std::string>> bad = {
        {"--cert", "c", "--key", "k"}, // no data folder
        {"--data", "d"},               // no certificate
        {"--data", "d", "--cert", "c", "--key", "k", "--http-port", "70000"},
        {"--data", "d", "--cert", "c", "--key", "k", "--account", "secretonly"},
        {"--data", "d", "--cert", "c", "--key", "k", "--bogus", "1"},
        {"--data"},
    };
    for (const auto& args : bad) {
        EXPECT_FALSE(ParseCommandLine(args, &error));
        EXPECT_EQ(error.find("secretonly"), std::string::npos) << "a password was echoed";
    }
}

} // namespace
} // namespace testserver
