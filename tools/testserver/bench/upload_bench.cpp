// Three clients upload packages at the same time over loopback keep-alive connections; prints
// the server's throughput so a client measurement can show the server is not what limits it.
//   upload_bench [megabytes per client]        4 MiB packages, MiB/s
//   upload_bench --packages N [--bytes B]      N small packages in all, packages per second at
//                                              the start and at the end of the run
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <unistd.h>
#include <zlib.h>

#include "tools/testserver/payload_cipher.h"
#include "tools/testserver/test_server.h"
#include "tools/testserver/transfer_body.h"

namespace
{

using namespace testserver;

// Plain text search, not an XML parser: the first opening and first closing tag count, and
// entities stay as they are. A missing tag gives an empty string, which UploadPackage then rejects
// as a block result.
std::string Tag(const std::string& xml, const std::string& name)
{
    const size_t open = xml.find("<" + name + ">");
    const size_t close = xml.find("</" + name + ">");
    if (open == std::string::npos || close == std::string::npos)
        return {};
    // The two angle brackets add 2 to the name's length. For "<blockresult>2</blockresult>" at
    // offset 0, the text starts at 0 + 11 + 2 = 13, the closing tag is at 14, and one character is
    // returned.
    return xml.substr(open + name.size() + 2, close - open - name.size() - 2);
}

// Values go in unescaped, so callers pass finished elements without stray markup. One entry may
// hold several elements already joined by line breaks, as the shared part in UploadPackage does.
std::string Envelope(const std::string& name, const std::vector<std::string>& lines)
{
    std::string xml = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>" + name +
                      "</protocol-id>\r\n<protocol-params>\r\n";
    for (const auto& line : lines)
        xml += line + "\r\n";
    return xml + "</protocol-params>\r\n</qvp>\r\n";
}

std::string El(const std::string& name, const std::string& value)
{
    return "<" + name + ">" + value + "</" + name + ">";
}

// Filled in by main before any upload thread starts and only read afterwards, so the threads share
// the clients without a lock.
struct Client {
    std::string sid;
    std::string secret;
    std::string machine;
};

// One encrypted round trip. A transport error, a status other than 200, or a reply that does not
// decrypt or parse gives false; replyXml is written only on success.
bool Exchange(httplib::Client& http, const Client& c, const std::string& xml,
              const std::string& data, std::string* replyXml)
{
    // The first line lets the receiver split the body: 900 bytes of XML with a full block give
    // "doff=900&dl=40960". Without data the line is empty but still present.
    const std::string first = data.empty() ? std::string("\r\n")
                                           : "doff=" + std::to_string(xml.size()) +
                                                 "&dl=" + std::to_string(data.size()) + "\r\n";
    const auto body = BlowfishEncrypt(c.secret, first + xml + data);
    const auto reply = http.Post(("/client/transfermanager.php?qvp=1-1-0&sid=" + c.sid).c_str(),
                                 *body, "application/octet-stream");
    // The result holds no response after a transport error, so it is tested before the status is
    // read.
    if (!reply || reply->status != 200)
        return false;
    const auto plain = BlowfishDecrypt(c.secret, reply->body);
    const auto parsed = plain ? ParseTransferBody(*plain) : std::nullopt;
    if (!parsed)
        return false;
    *replyXml = parsed->xml;
    return true;
}

// Opens the upload, then sends the blocks in order, waiting for each reply, so a client has one
// request under way at a time. The first failure ends the package.
bool UploadPackage(httplib::Client& http, const Client& c, const std::string& path,
                   const std::string& package)
{
    // Rounds up: 4194304 bytes give 103 blocks, 4096 bytes give 1.
    const std::string blocks = std::to_string((package.size() + 40959) / 40960);
    const std::string common = El("machine-guid", c.machine) + "\r\n" + El("is-test", "0") +
                               "\r\n" + El("backupsetguid", c.machine) + "\r\n" +
                               El("filefullpath", Base64Encode(path));
    std::string reply;
    if (!Exchange(
            http, c,
            Envelope("CreateUpload",
                     {El("session-id", c.sid), common, El("folder-id", "1"),
                      El("backupfilesize", "1"), El("signature", "s"), El("zip-passwd", "z"),
                      El("lastmodifytime", "2026-01-01 00:00:00"),
                      El("backuptime", "2026-01-02 00:00:00"), El("completedblocks", "0"),
                      El("totalblocks", blocks), El("assetsize", std::to_string(package.size())),
                      El("blocksize", "40960"), El("metadata-xml", "")}),
            {}, &reply))
        return false;
    // Each UploadBlock request names this id, so the blocks can only follow a CreateUpload reply.
    const std::string id = Tag(reply, "clientupload-id");
    // The last block may be short: in a 4 MiB package block 102 starts at 4177920 and holds 16384
    // bytes. An empty package would send no block at all.
    for (size_t i = 0; i * 40960 < package.size(); ++i) {
        const std::string block = package.substr(i * 40960, 40960);
        char crc[9];
        std::snprintf(crc, sizeof(crc), "%08lX",
                      crc32(0L, reinterpret_cast<const Bytef*>(block.data()), uInt(block.size())));
        // Here blocksize is the real length of this block, while CreateUpload announced the
        // nominal 40960.
        const std::string xml = Envelope(
            "UploadBlock",
            {El("session-id", c.sid), El("multithumbs-package", "1"), common, El("folder-id", "1"),
             El("backupfilesize", "1"), El("signature", "s"), El("zip-passwd", "z"),
             El("clientupload-id", id), El("lastmodifytime", "2026-01-01 00:00:00"),
             El("backuptime", "2026-01-02 00:00:00"), El("version-value", "1"),
             El("blockindex", std::to_string(i)), El("totalblocks", blocks),
             El("assetsize", std::to_string(package.size())),
             El("start-offset", std::to_string(i * 40960)),
             El("blocksize", std::to_string(block.size())), El("blockCRC", crc)});
        if (!Exchange(http, c, xml, block, &reply))
            return false;
        // "1" means stored with others still missing, "2" that the package is complete. Anything
        // else, including a missing element, fails the package.
        const std::string result = Tag(reply, "blockresult");
        if (result != "1" && result != "2")
            return false;
    }
    return true;
}

using Clock = std::chrono::steady_clock;

// The bytes depend only on position and seed, so runs are repeatable. Seed n gives the sequence of
// seed 0 starting n bytes further in.
std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
    return bytes;
}

// Large packages: the server's raw throughput.
bool RunLarge(const std::vector<Client>& clients, int port, int megabytes)
{
    // Packages of 4 MB: the size of a typical zipped document batch.
    const size_t packageSize = 4u << 20;
    // The default of 40 gives 10 packages per client, 30 in all. The division rounds down, so 7
    // gives 1, and values below 4 still give 1.
    const int packagesPerClient = std::max(1, megabytes / 4);
    // Built before the clock starts and shared read-only, so generating data does not count as
    // upload time.
    const std::string package = Pattern(packageSize, 0);
    // One slot per client, and each thread writes only its own, so no lock is needed. The vector
    // must not be resized while they run.
    std::vector<int> ok(clients.size(), 0);
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < clients.size(); ++i) {
        // The index is captured by value because the loop changes it; everything else is by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            // Turns off Nagle's algorithm, so small writes are not held back waiting for an
            // acknowledgement and the figures show the server rather than the socket.
            http.set_tcp_nodelay(true);
            for (int p = 0; p < packagesPerClient; ++p)
                ok[i] += UploadPackage(http, clients[i], "C:/bench/" + std::to_string(p), package)
                             ? 1
                             : 0;
        });
    }
    for (auto& t : threads)
        t.join();
    // Taken after the joins, so it covers the slowest client as well as connecting.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int done = 0;
    for (const int n : ok)
        done += n;
    // Only stored packages count towards the rate: 30 of them are 120.0 MiB.
    const double mb = double(done) * double(packageSize) / (1024.0 * 1024.0);
    const int wanted = static_cast<int>(clients.size()) * packagesPerClient;
    std::printf("%zu clients, %d of %d packages of 4 MiB stored, %.1f MiB in %.2f s: %.1f MiB/s\n",
                clients.size(), done, wanted, mb, seconds, mb / seconds);
    return done == wanted;
}

// Many small packages: what the state saving costs per package as the store grows.
bool RunSmall(const std::vector<Client>& clients, int port, int packages, size_t bytes)
{
    // Guards both the list of finish times and the failure count.
    std::mutex mutex;
    std::vector<Clock::time_point> finished; // one per stored package, in the order they ended
    // Reserving up front keeps reallocation out of the locked section.
    finished.reserve(static_cast<size_t>(packages));
    int failed = 0;
    // The clients take packages from one pool, so all three run until the very end and the
    // last tenth measures the server, not a lone client finishing its share.
    std::atomic<int> next{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    const int count = static_cast<int>(clients.size());
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            // The atomic increment hands each number to one thread. Every thread stops on its
            // first number past the end, so with 100 packages and three threads the counter ends
            // at 103.
            for (int p = next++; p < packages; p = next++) {
                // Runs outside the lock, or the clients would upload one after another. The number
                // in the path gives every package its own file.
                const bool ok = UploadPackage(http, clients[static_cast<size_t>(i)],
                                              "C:/small/" + std::to_string(p),
                                              Pattern(bytes, static_cast<unsigned>(p)));
                std::scoped_lock lock(mutex);
                if (ok)
                    finished.push_back(Clock::now());
                else
                    ++failed;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(finished.begin(), finished.end());
    // Rate over the first and the last tenth of the packages.
    const size_t tenth = std::max<size_t>(1, finished.size() / 10);
    // Divides the packages in [from, to) by the time from the given moment to the last of them.
    // With 100 stored, the last tenth is measured from finish 89 to finish 99: ten packages, ten
    // intervals. The floor avoids a division by zero.
    auto rate = [&](size_t from, size_t to, Clock::time_point since) {
        const double span = std::chrono::duration<double>(finished[to - 1] - since).count();
        return double(to - from) / std::max(span, 1e-9);
    };
    double first = 0;
    double last = 0;
    // With one package or none there is no earlier finish to measure the last tenth from, so both
    // rates stay 0.
    if (finished.size() > tenth) {
        first = rate(0, tenth, start);
        last =
            rate(finished.size() - tenth, finished.size(), finished[finished.size() - tenth - 1]);
    }
    // A start/end ratio above 1 means the server slowed down: 500 per second at first and 400 at
    // the end print 1.25.
    std::printf("%d clients, %zu of %d packages of %zu bytes stored in %.2f s (%.0f per s); "
                "first %zu: %.0f per s, last %zu: %.0f per s, start/end %.2f\n",
                count, finished.size(), packages, bytes, seconds, double(finished.size()) / seconds,
                tenth, first, tenth, last, last > 0 ? first / last : 0.0);
    return failed == 0;
}

} // namespace

// Runs the server inside this process on a temporary folder, signs the clients in and then starts
// one of the two measurements. The exit code is 0 only when every package was stored.
int main(int argc, char** argv)
{
    int megabytes = 40;
    int packages = 0;
    size_t bytes = 4096;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The increment consumes the option's value so that it is not read again as a size. Zero,
        // negative numbers and text that is no number become 1.
        if (arg == "--packages" && i + 1 < argc)
            packages = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--bytes" && i + 1 < argc)
            bytes = static_cast<size_t>(std::max(1, std::atoi(argv[++i])));
        else
            megabytes = std::max(1, std::atoi(argv[i]));
    }
    // Must be a writable array: mkdtemp replaces the trailing X characters in place.
    char pattern[] = "/tmp/velmo-upload-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::filesystem::path root = pattern;
    const std::string script =
        std::string(VELMO_TESTSERVER_CA_SCRIPT) + " " + (root / "tls").string();
    // Has to run before the server starts, because it makes the certificate and key named in the
    // options.
    if (std::system(script.c_str()) != 0)
        return 1;
    ServerOptions options;
    options.dataFolder = (root / "data").string();
    options.certFile = (root / "tls" / "server.pem").string();
    options.keyFile = (root / "tls" / "server.key").string();
    constexpr int kClients = 3;
    for (int i = 0; i < kClients; ++i) {
        AccountConfig account;
        account.email = "bench" + std::to_string(i) + "@example.com";
        account.password = "bench";
        // One account per client; the addresses must match those the sign-in loop sends.
        options.seedAccounts.push_back(account);
    }
    TestServer server(options);
    std::string error;
    if (!server.Start(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Signing in happens before either measurement starts its clock.
    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        httplib::SSLClient tls("127.0.0.1", server.HttpsPort());
        tls.set_ca_cert_path((root / "tls" / "ca.pem").c_str());
        tls.enable_server_certificate_verification(true);
        clients[i].machine = "BENCH-MACHINE-" + std::to_string(i);
        const std::string login =
            Envelope("Login", {El("login-level", "2"), El("Velmo-version", "1000000"),
                               El("machine-guid", clients[i].machine), El("computer-name", "bench"),
                               El("emailaddress", "bench" + std::to_string(i) + "@example.com"),
                               El("password", "bench")});
        const auto reply = tls.Post("/client/loginmanager.php", login, "application/xml");
        if (!reply) {
            std::fprintf(stderr, "sign-in failed\n");
            return 1;
        }
        // These two values are all that the later requests need: the id names the session and the
        // secret encrypts its bodies.
        clients[i].sid = Tag(reply->body, "session-id");
        clients[i].secret = Tag(reply->body, "session-secret");
    }
    // Zero can only mean that --packages was not given, since a given value is at least 1.
    const bool ok = packages > 0 ? RunSmall(clients, server.HttpPort(), packages, bytes)
                                 : RunLarge(clients, server.HttpPort(), megabytes);
    // Stopped before its folder is removed, so it no longer works on files that are disappearing.
    server.Stop();
    // With an error code a failed cleanup does not throw, and the exit code still tells the result
    // of the run.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
