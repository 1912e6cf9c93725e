#include "tools/farnet/packet_rules.h"

#include <cstdlib>
#include <sstream>

#include "tools/farnet/system_command.h"

namespace farnet
{
namespace
{

// A table of the test's own, given anew whole (the first two lines make sure there is one to
// delete), or taken away.
std::string Table(const std::string& name, const std::string& body)
{
    return "table inet " + name + "\ndelete table inet " + name + "\ntable inet " + name +
           " {\n" + body + "}\n";
}
std::string TableRemoved(const std::string& name)
{
    return "table inet " + name + "\ndelete table inet " + name + "\n";
}

} // namespace

std::string PacketRules::LostFirstSyn(int port)
{
    // A connect's SYNs share their source port and sequence number: the first is kept in the
    // set and lost, the one sent again is let through.
    const std::string syn =
        "tcp dport " + std::to_string(port) + " tcp flags & (syn | ack) == syn ";
    return Table("velmo_far_syn",
                 "  set seen { typeof tcp sport . tcp sequence; flags timeout; timeout 2m; }\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0; policy accept;\n"
                 "    " +
                     syn +
                     "tcp sport . tcp sequence @seen counter accept\n"
                     "    " +
                     syn +
                     "add @seen { tcp sport . tcp sequence } drop\n"
                     "  }\n");
}

std::string PacketRules::LostFirstSynRemoved()
{
    return TableRemoved("velmo_far_syn");
}

bool PacketRules::SynsLetThroughAgain(int* count, std::string* error)
{
    std::string listing;
    if (!RunSystemCommand("nft", {"list", "chain", "inet", "velmo_far_syn", "input"}, "", error,
                          &listing))
        return false;
    // The rule of the SYNs sent again: "... @seen counter packets N bytes M accept".
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("@seen counter packets ");
        if (at == std::string::npos)
            continue;
        *count = std::stoi(line.substr(at + std::string("@seen counter packets ").size()));
        return true;
    }
    if (error != nullptr)
        *error = "no counter of SYNs sent again in: " + listing;
    return false;
}

std::string PacketRules::LinkDown(int port)
{
    const std::string number = std::to_string(port);
    return Table("velmo_far_down", "  chain input {\n"
                                   "    type filter hook input priority -10; policy accept;\n"
                                   "    tcp dport " + number + " drop\n"
                                   "    tcp sport " + number + " drop\n"
                                   "  }\n");
}

std::string PacketRules::LinkUp()
{
    return TableRemoved("velmo_far_down");
}

std::string PacketRules::SynCount(int port)
{
    // Before the link's rules, so that a lost SYN is counted too.
    return Table("velmo_far_syn_count",
                 "  counter syns { }\n"
                 "  chain input {\n"
                 "    type filter hook input priority -20; policy accept;\n"
                 "    tcp dport " + std::to_string(port) +
                     " tcp flags & (syn | ack) == syn counter name \"syns\"\n"
                     "  }\n");
}

long PacketRules::CountedSyns(std::string* error)
{
    std::string listed;
    if (!RunSystemCommand("nft", {"list", "counter", "inet", "velmo_far_syn_count", "syns"}, "",
                          error, &listed))
        return -1;
    const size_t at = listed.find("packets ");
    if (at == std::string::npos) {
        if (error != nullptr)
            *error = "no count in: " + listed;
        return -1;
    }
    return std::strtol(listed.c_str() + at + 8, nullptr, 10);
}

bool PacketRules::Apply(const std::string& rules, std::string* error)
{
    return RunSystemCommand("nft", {"-f", "-"}, rules, error);
}

} // namespace farnet
