/*
 * Turns the program's argument list into one ServerOptions value and holds the help text that
 * describes it. The arguments are walked once from left to right: two switches stand alone, and
 * other options take the argument after them as their value. Numbers go through ReadInt, while
 * accounts and fault rules are handed to their own parsers. The first bad argument ends the walk
 * with an error text and no options, and required settings are checked only after the whole list
 * has been read.
 */
#include "tools/testserver/server_options.h"

#include <charconv>

namespace testserver
{
namespace
{

// Accepts a number only when it fills the whole text: "80x" stops early, "" and " 80" find no
// digits, and a value too big for int sets an error code. Both bounds are inclusive.
std::optional<int> ReadInt(const std::string& text, int low, int high)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

// One string literal joined from its lines. The option list must be kept in step with
// ParseCommandLine by hand; the control requests at the end are not command-line options.
const char* Usage()
{
    return "usage: velmo-testserver --data DIR --cert FILE --key FILE [options]\n"
           "  --http-port N        network and transfer endpoints (0 = a free port)\n"
           "  --https-port N       sign-in endpoint over TLS (0 = a free port)\n"
           "  --port N             also serve both on one port, for a single host:port server\n"
           "                       name (0 = a free port)\n"
           "  --accounts FILE      account config (default DIR/accounts.conf)\n"
           "  --account EMAIL:PASSWORD   add an account (test use only)\n"
           "  --fault SPEC         e.g. 205:code=11:count=2, 204:refuse=503, 211:drop=100\n"
           "  --block-delay-ms N   wait before answering each upload or download block\n"
           "  --chunked            send replies with chunked transfer encoding\n"
           "  --blocks-in-data     send downloaded blocks as binary data, not Base64\n"
           "Prints one line 'velmo-testserver http-port=N https-port=M [port=P]' once\n"
           "listening.\n"
           "Control requests (loopback): POST /control?fault=SPEC | block-delay-ms=N |\n"
           "  list-block-delay-ms=N (each unchanged-file list block) |\n"
           "  expire-sessions=1 | chunked=0|1 | blocks-in-data=0|1 | clear=1   (values "
           "URL-encoded: '=' is %3D)\n";
}

// The error pointer is written through on failure without a null check, so callers must pass a
// real string.
std::optional<ServerOptions> ParseCommandLine(const std::vector<std::string>& args,
                                              std::string* error)
{
    ServerOptions options;
    auto fail = [&](std::string why) -> std::optional<ServerOptions> {
        *error = std::move(why);
        return std::nullopt;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--chunked") {
            options.chunkedReplies = true;
            continue;
        }
        if (flag == "--blocks-in-data") {
            options.blocksInDataPart = true;
            continue;
        }
        // The switches without a value are handled above, so "--chunked" may come last. An unknown
        // option in last place is reported here as lacking a value.
        if (i + 1 >= args.size())
            return fail(flag + " needs a value");
        // Steps past the value so that the loop does not read it as an option. The flag reference
        // still names the earlier argument.
        const std::string& value = args[++i];
        if (flag == "--data") {
            options.dataFolder = value;
        } else if (flag == "--http-port" || flag == "--https-port" || flag == "--port") {
            // Zero passes because it asks for a free port. Only --port replaces the -1 that means
            // no shared port.
            const auto port = ReadInt(value, 0, 65535);
            if (!port)
                return fail(flag + ": not a port number");
            (flag == "--http-port"    ? options.httpPort
             : flag == "--https-port" ? options.httpsPort
                                      : options.sharedPort) = *port;
        } else if (flag == "--cert") {
            options.certFile = value;
        } else if (flag == "--key") {
            options.keyFile = value;
        } else if (flag == "--accounts") {
            options.accountsFile = value;
        } else if (flag == "--account") {
            auto account = ParseSeedAccount(value);
            if (!account)
                return fail("--account takes EMAIL:PASSWORD"); // never echo the value
            options.seedAccounts.push_back(std::move(*account));
        } else if (flag == "--fault") {
            // The parser writes its own message to error, so this path returns directly instead of
            // going through fail.
            auto rule = ParseFaultRule(value, error);
            if (!rule)
                return std::nullopt;
            options.faults.push_back(*rule);
        } else if (flag == "--block-delay-ms") {
            const auto ms = ReadInt(value, 0, 600000);
            if (!ms)
                return fail("--block-delay-ms: not a number of milliseconds");
            options.blockDelayMs = *ms;
        } else {
            return fail("unknown option " + flag);
        }
    }
    // Checked after the loop so that options may come in any order. An empty value counts the same
    // as a missing option.
    if (options.dataFolder.empty())
        return fail("--data is required");
    if (options.certFile.empty() || options.keyFile.empty())
        return fail("--cert and --key are required (make them with make-test-ca.sh)");
    return options;
}

} // namespace testserver
