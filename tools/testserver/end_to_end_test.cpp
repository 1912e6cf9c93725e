// Talks to the server over real sockets with requests built here, by hand, with libcurl, zlib and
// the openssl command-line tool: nothing of the server's own encoders is used on this side.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include "tools/testserver/test_server.h"

namespace testserver
{
namespace
{

namespace fs = std::filesystem;

constexpr const char* kEmail = "user@example.com";
// Holds "&" and "<" on purpose: a sign-in succeeds only if the server decodes the escaped form
// that SignIn sends back to exactly this text.
constexpr const char* kPassword = "pa&ss<word";
// Sent both as the machine and as the backup set in the requests below.
constexpr const char* kMachine = "5A5A5A5A-0000-1111-2222-333344445555";
constexpr const char* kBackupTime = "2026-12-14 08:00:00";

// The code tells whether the transfer itself worked, the status what the server answered. The
// status stays 0 when no response arrived, and the body may be partial when the connection was
// cut.
struct HttpReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl hands over the body in pieces, so they are appended. Returning any other number than the
// bytes offered would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// Each call uses a new handle and therefore a new connection; tests about kept connections use
// PostOn instead.
HttpReply Post(const std::string& url, const std::string& body, const std::string& caFile = {})
{
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // The size is given explicitly because encrypted bodies contain zero bytes, at which libcurl
    // would otherwise stop counting. libcurl does not copy the body, so it has to live until the
    // transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, long(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // A server that hangs fails the test after 30 seconds instead of blocking the whole run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Keeps proxy settings in the environment from catching loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Replaces libcurl's default CA bundle for this request. Plain HTTP callers leave it empty.
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    // Overrides the form content type that libcurl sends with a POST by default. The list is freed
    // only after the transfer because the handle merely points to it.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    reply.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Values are written as given and in the order given, so callers escape or Base64-encode whatever
// could break the markup.
std::string Envelope(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& params)
{
    std::string xml = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n<protocol-id>" + name +
                      "</protocol-id>\r\n<protocol-params>\r\n";
    for (const auto& [key, value] : params)
        xml += "<" + key + ">" + value + "</" + key + ">\r\n";
    return xml + "</protocol-params>\r\n</qvp>\r\n";
}

// The text of the first element of that name, as the client's reader would find it.
std::string Element(const std::string& xml, const std::string& name)
{
    const size_t open = xml.find("<" + name + ">");
    const size_t close = xml.find("</" + name + ">");
    // The marker differs from an empty string, so a missing element can be told from an empty one
    // and shows up clearly in a failed comparison.
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "<missing>";
    const size_t start = open + name.size() + 2;
    return xml.substr(start, close - start);
}

// Four characters for each started group of three bytes, plus one for the zero that
// EVP_EncodeBlock appends. Ten bytes need 16 + 1 characters, and the returned length of 16 cuts
// the zero off.
std::string B64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      int(bytes.size()))));
    return out;
}

// EVP_DecodeBlock counts padding as output: "QQ==" returns 3 although only one byte is real. The
// loop takes one off for each trailing "=", leaving 1.
std::string UnB64(const std::string& text)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // Input that is no Base64 gives this text instead of an exception, so the caller's comparison
    // fails and prints it.
    if (n < 0)
        return "<bad base64>";
    size_t length = size_t(n);
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --length;
    out.resize(length);
    return out;
}

std::string Hex(std::string_view bytes)
{
    std::string out;
    char digits[3];
    // The unsigned type matters: a signed byte such as 0x90 would be widened to ffffff90 and lose
    // its own digits when cut to two.
    for (const unsigned char c : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", c);
        out += digits;
    }
    return out;
}

// Eight upper-case digits with leading zeros kept; the ninth character is the terminator.
std::string Crc(const std::string& bytes)
{
    char text[9];
    std::snprintf(text, sizeof(text), "%08lX",
                  crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
    return text;
}

// Gives each test its own folder, certificates and running server. A test calls SignIn before
// Transfer or Network, because both build on the session id and secret it stores, and every reply
// is decoded here independently of the server's code.
class EndToEnd : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/velmo-testserver-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The certificates must exist before StartServer, which passes their paths to the server.
        const std::string command =
            std::string(VELMO_TESTSERVER_CA_SCRIPT) + " " + (root_ / "tls").string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        StartServer();
    }

    void TearDown() override
    {
        // The server goes first, so nothing writes into the folder while it is being removed.
        server_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Also serves as a restart in the middle of a test: the data folder stays the same, while the
    // ports may change. That is why the URLs are built anew for every request.
    void StartServer()
    {
        // Destroys the old server before the new one is created, so two never work on the same
        // data folder.
        server_.reset();
        ServerOptions options;
        options.dataFolder = (root_ / "data").string();
        options.certFile = (root_ / "tls" / "server.pem").string();
        options.keyFile = (root_ / "tls" / "server.key").string();
        AccountConfig account;
        account.email = kEmail;
        account.password = kPassword;
        // The sign-in test expects this value and the quota below in the reply, and the upload
        // test calculates the remaining space from the quota.
        account.zipPassword = "zp";
        account.quota = 1000000;
        options.seedAccounts.push_back(account);
        // No fixed number is assumed; the tests read the port back from SharedPort() after the
        // start.
        options.sharedPort = 0;
        server_ = std::make_unique<TestServer>(options);
        std::string error;
        ASSERT_TRUE(server_->Start(&error)) << error;
    }

    // Sign-in goes over the shared port, the rest to the HTTP port: both ways are in use.
    std::string LoginUrl() const
    {
        return "https://127.0.0.1:" + std::to_string(server_->SharedPort()) +
               "/client/loginmanager.php";
    }
    std::string Url(const char* endpoint) const
    {
        return "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + endpoint +
               "?qvp=1-1-0&sid=" + sessionId_;
    }
    std::string CaFile() const { return (root_ / "tls" / "ca.pem").string(); }

    // The password goes in unescaped, so the caller passes it already escaped. This also lets a
    // test send a wrong or an empty one.
    std::string LoginXml(int level, const std::string& password) const
    {
        return Envelope("Login", {{"velmo-client-version", "1.0.0"},
                                  {"login-level", std::to_string(level)},
                                  {"Velmo-version", "1000000"},
                                  {"machine-guid", kMachine},
                                  {"serial-number", "a1b2"},
                                  {"os-version", "6.1.7601"},
                                  {"machine-encode", "ANSI"},
                                  {"computer-name", "desk"},
                                  {"emailaddress", kEmail},
                                  {"password", password}});
    }

    // Signs in and keeps the session; the reply text for further checks.
    std::string SignIn(int level = 2, const std::string& password = "pa&#038;ss&#060;word")
    {
        const HttpReply reply = Post(LoginUrl(), LoginXml(level, password), CaFile());
        EXPECT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
        // Both fields are overwritten even when the sign-in is refused, and then hold whatever
        // Element finds. Transfers need a successful sign-in just before them.
        sessionId_ = Element(reply.body, "session-id");
        secret_ = Element(reply.body, "session-secret");
        return reply.body;
    }

    // Encrypts or decrypts through two files in the test folder, so binary data never has to pass
    // through the shell. Each call overwrites the files of the one before.
    std::string Openssl(const std::string& input, bool decrypt)
    {
        const fs::path in = root_ / "bf.in";
        const fs::path out = root_ / "bf.out";
        // The temporary stream closes at the end of this statement, which flushes the file before
        // the command reads it.
        std::ofstream(in, std::ios::binary).write(input.data(), std::streamsize(input.size()));
        // OpenSSL 3 keeps Blowfish in the legacy provider, and naming one provider means the
        // default one must be named too. With -nopad the input has to be a multiple of 8 bytes,
        // which ZeroPad provides. The key is the first 16 characters of the secret, passed as 32
        // hex digits.
        const std::string command =
            std::string("openssl enc -provider legacy -provider default -bf-cbc -nopad ") +
            (decrypt ? "-d " : "") + "-K " + Hex(secret_.substr(0, 16)) + " -iv " +
            Hex("90246135") + " -in " + in.string() + " -out " + out.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::stringstream bytes;
        bytes << std::ifstream(out, std::ios::binary).rdbuf();
        return bytes.str();
    }

    // Fills up to Blowfish's 8-byte block: 13 bytes become 16, while 16 stay 16 and an empty
    // string stays empty.
    static std::string ZeroPad(std::string bytes)
    {
        bytes.resize((bytes.size() + 7) / 8 * 8, '\0');
        return bytes;
    }

    // For any status other than 200 only the status is set.
    struct TransferReply {
        long status = 0;
        std::string xml;
        std::string data;
    };

    // One request to the transfer endpoint: first line, XML and data are joined, padded and
    // encrypted, and the reply is taken apart the same way.
    TransferReply Transfer(const std::string& xml, const std::string& data = {})
    {
        // The offset counts from the end of this first line, so it equals the length of the XML.
        const std::string first = data.empty() ? "\r\n"
                                               : "doff=" + std::to_string(xml.size()) +
                                                     "&dl=" + std::to_string(data.size()) + "\r\n";
        const HttpReply reply =
            Post(Url("/client/transfermanager.php"), Openssl(ZeroPad(first + xml + data), false));
        TransferReply result;
        result.status = reply.status;
        // An error reply is not decrypted; tests of refused requests look at the status alone.
        if (reply.status != 200)
            return result;
        const std::string plain = Openssl(reply.body, true);
        size_t doff = 0;
        size_t dl = 0;
        // A reply must carry both numbers, even when it has no binary part and the second is 0.
        EXPECT_EQ(std::sscanf(plain.c_str(), "doff=%zu&dl=%zu", &doff, &dl), 2) << plain;
        // The lengths, not the end of the text, delimit both parts, so the zero padding behind
        // them is left out. With "doff=300&dl=18080" the data starts 300 bytes after the line
        // break.
        const size_t start = plain.find('\n') + 1;
        result.xml = plain.substr(start, doff);
        result.data = plain.substr(start + doff, dl);
        return result;
    }

    // The request is deflated, Base64-encoded, zero-padded, encrypted and Base64-encoded again;
    // the reply goes through the same layers backwards. The inner Base64 is what makes the zero
    // padding recognisable.
    std::string Network(const std::string& xml)
    {
        z_stream stream{};
        // Negative window bits select raw deflate, without zlib header or checksum. The inflating
        // side below must use the same setting.
        deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        // Room for the worst case, so a single deflate call with Z_FINISH is enough; the string is
        // then cut to the bytes really written.
        std::string packed(deflateBound(&stream, xml.size()), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data()));
        stream.avail_in = uInt(xml.size());
        stream.next_out = reinterpret_cast<Bytef*>(packed.data());
        stream.avail_out = uInt(packed.size());
        deflate(&stream, Z_FINISH);
        packed.resize(stream.total_out);
        deflateEnd(&stream);
        const HttpReply reply =
            Post(Url("/client/networkmanager.php"), B64(Openssl(ZeroPad(B64(packed)), false)));
        // The text contains no element the tests ask for, so Element reports a missing one and the
        // comparison fails with the status visible to a debugger.
        if (reply.status != 200)
            return "<status " + std::to_string(reply.status) + ">";
        std::string inner = Openssl(UnB64(reply.body), true);
        // Base64 text has no zero bytes, so the first one marks the start of the padding. It has
        // to go before decoding, which accepts only Base64 characters.
        inner.resize(inner.find('\0') == std::string::npos ? inner.size() : inner.find('\0'));
        const std::string compressed = UnB64(inner);
        // Replies must fit into 1 MiB when inflated; a larger one would not reach the end of its
        // stream and fail the check below.
        std::string out(1 << 20, '\0');
        z_stream back{};
        inflateInit2(&back, -15);
        back.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        back.avail_in = uInt(compressed.size());
        back.next_out = reinterpret_cast<Bytef*>(out.data());
        back.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&back, Z_FINISH), Z_STREAM_END);
        out.resize(back.total_out);
        inflateEnd(&back);
        return out;
    }

    // The block count is rounded up: 100000 bytes give 3 blocks, 50000 give 2 and 10 give 1. The
    // path is Base64-encoded, so it may hold any character.
    std::string CreateUploadXml(const std::string& path, size_t size) const
    {
        return Envelope("CreateUpload", {{"session-id", sessionId_},
                                         {"machine-guid", kMachine},
                                         {"is-test", "0"},
                                         {"backupsetguid", kMachine},
                                         {"filefullpath", B64(path)},
                                         {"folder-id", "7"},
                                         {"backupfilesize", "123456"},
                                         {"signature", "d41d8cd98f00b204e9800998ecf8427e"},
                                         {"zip-passwd", "zp"},
                                         {"lastmodifytime", "2026-12-01 10:11:12"},
                                         {"backuptime", kBackupTime},
                                         {"completedblocks", "0"},
                                         {"totalblocks", std::to_string((size + 40959) / 40960)},
                                         {"assetsize", std::to_string(size)},
                                         {"blocksize", "40960"},
                                         {"metadata-xml", ""}});
    }

    // The total is the size of the whole package in bytes, not a number of blocks. For index 2 of
    // 100000 bytes the offset is 81920 and the block size 18080. The checksum is a parameter so
    // that a test can send a wrong one.
    std::string UploadBlockXml(const std::string& uploadId, const std::string& path, size_t total,
                               size_t index, const std::string& block, const std::string& crc) const
    {
        return Envelope("UploadBlock", {{"session-id", sessionId_},
                                        {"multithumbs-package", "1"},
                                        {"machine-guid", kMachine},
                                        {"is-test", "0"},
                                        {"backupsetguid", kMachine},
                                        {"filefullpath", B64(path)},
                                        {"folder-id", "7"},
                                        {"backupfilesize", "123456"},
                                        {"signature", "d41d8cd98f00b204e9800998ecf8427e"},
                                        {"zip-passwd", "zp"},
                                        {"clientupload-id", uploadId},
                                        {"lastmodifytime", "2026-12-01 10:11:12"},
                                        {"backuptime", kBackupTime},
                                        {"version-value", "1"},
                                        {"blockindex", std::to_string(index)},
                                        {"totalblocks", std::to_string((total + 40959) / 40960)},
                                        {"assetsize", std::to_string(total)},
                                        {"start-offset", std::to_string(index * 40960)},
                                        {"blocksize", std::to_string(block.size())},
                                        {"blockCRC", crc}});
    }

    // The block size is the nominal 40960 even for the last, shorter block; the index and the
    // package size tell which bytes are meant.
    std::string DownloadXml(const std::string& path, const std::string& version, size_t index,
                            size_t total) const
    {
        return Envelope("DownloadBlock", {{"session-id", sessionId_},
                                          {"machine-guid", kMachine},
                                          {"backupsetguid", kMachine},
                                          {"filefullpath", B64(path)},
                                          {"version-value", version},
                                          {"backupfilesize", "123456"},
                                          {"signature", "d41d8cd98f00b204e9800998ecf8427e"},
                                          {"blockindex", std::to_string(index)},
                                          {"totalblocks", std::to_string((total + 40959) / 40960)},
                                          {"assetsize", std::to_string(total)},
                                          {"blocksize", "40960"}});
    }

    // Asks for the backup time that the uploads carry, in one page of up to 50 rows.
    std::string FileListXml() const
    {
        return Envelope("RequestFileList", {{"session-id", sessionId_},
                                            {"machine-guid", kMachine},
                                            {"backupsetguid", kMachine},
                                            {"timestamp", kBackupTime},
                                            {"page-number", "0"},
                                            {"perpage-rowcount", "50"}});
    }

    // A linear congruential generator with a fixed start, so each call gives the same bytes and a
    // shorter package is the beginning of a longer one. The top byte is used because the low bits
    // of such a generator repeat after few steps.
    static std::string Package(size_t size)
    {
        std::string bytes(size, '\0');
        uint32_t x = 12345;
        for (auto& b : bytes) {
            x = x * 1103515245 + 12345;
            b = static_cast<char>(x >> 24);
        }
        return bytes;
    }

    fs::path root_;
    // A pointer, so a test can destroy the server or replace it while the folder stays.
    std::unique_ptr<TestServer> server_;
    // Read each time a URL or request is built, so a new sign-in takes effect from the next
    // request on.
    std::string sessionId_;
    std::string secret_;
};

TEST_F(EndToEnd, SignInOverTlsVerifiedAgainstTheTestCa)
{
    const std::string reply = SignIn();
    EXPECT_EQ(Element(reply, "action-result"), "1");
    EXPECT_EQ(Element(reply, "isNewMachine"), "1");
    EXPECT_EQ(Element(reply, "machine-guid"), kMachine);
    EXPECT_EQ(Element(reply, "zip-passwd"), "zp");
    // Openssl takes the first 16 characters as the key, so a shorter secret would break every
    // later request.
    EXPECT_GE(secret_.size(), 16u);
    // The profile is Base64-encoded XML. Its total is the quota from StartServer, and nothing is
    // used yet.
    EXPECT_EQ(UnB64(Element(reply, "profile")),
              "<profile><total-space>1000000</total-space><used-space>0</used-space>"
              "<level>1</level></profile>");

    // The automatic sign-in carries no password: the registered machine stands for it.
    EXPECT_EQ(Element(SignIn(1, ""), "action-result"), "1");
    // The decoded password lacks its last part, so it must be refused with "2" although the
    // machine is registered by now.
    EXPECT_EQ(Element(SignIn(2, "pa&ss"), "action-result"), "2");

    // Without the test CA the certificate does not verify.
    const fs::path otherCa = root_ / "other";
    ASSERT_EQ(
        std::system((std::string(VELMO_TESTSERVER_CA_SCRIPT) + " " + otherCa.string()).c_str()), 0);
    // The handshake fails before any request is sent, so the empty password plays no part in the
    // result.
    const HttpReply untrusted = Post(LoginUrl(), LoginXml(2, ""), (otherCa / "ca.pem").string());
    EXPECT_NE(untrusted.code, CURLE_OK);

    // Plain HTTP on the shared port reaches the HTTP endpoints.
    EXPECT_EQ(
        Post("http://127.0.0.1:" + std::to_string(server_->SharedPort()) + "/control?clear=1", "")
            .body,
        "ok\n");
}

TEST_F(EndToEnd, UploadInThreeBlocksDownloadAndListSurviveARestart)
{
    SignIn();
    const std::string path = "C:/Users/me/Docs/report & notes.txt";
    // Chosen to give two full blocks and a short one: 40960 + 40960 + 18080.
    const std::string package = Package(100000);

    const TransferReply created = Transfer(CreateUploadXml(path, package.size()));
    ASSERT_EQ(created.status, 200);
    EXPECT_EQ(Element(created.xml, "action-result"), "1");
    // The id ties the blocks to this upload and also names the stored package file checked below.
    const std::string id = Element(created.xml, "clientupload-id");
    EXPECT_EQ(Element(created.xml, "version-value"), "1");

    const std::string sizes[] = {"40960", "40960", "18080"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string block = package.substr(i * 40960, 40960);
        EXPECT_EQ(std::to_string(block.size()), sizes[i]);
        // Block 1 is sent with a wrong checksum first and then correctly. This shows that a
        // refused block is not counted as stored and that the upload can still go on.
        if (i == 1) {
            const TransferReply bad =
                Transfer(UploadBlockXml(id, path, package.size(), i, block, "0BADC0DE"), block);
            EXPECT_EQ(Element(bad.xml, "blockresult"), "11") << "a bad CRC is refused";
        }
        const TransferReply stored =
            Transfer(UploadBlockXml(id, path, package.size(), i, block, Crc(block)), block);
        // The first two blocks leave the package incomplete; the third completes it.
        EXPECT_EQ(Element(stored.xml, "blockresult"), i < 2 ? "1" : "2");
        if (i == 2) {
            // The quota of 1000000 less the 100000 bytes of this package.
            EXPECT_EQ(Element(stored.xml, "remain-space"), "900000");
            EXPECT_EQ(Element(stored.xml, "version-value"), "1");
        }
    }
    // Assembled byte for byte.
    std::stringstream stored;
    stored << std::ifstream(root_ / "data" / "packages" / (id + ".pkg"), std::ios::binary).rdbuf();
    EXPECT_EQ(stored.str(), package);

    // Fetches the package block by block from the Base64 payload in the XML. It runs once before
    // and once after the restart.
    auto downloadAll = [&]() {
        std::string joined;
        for (size_t i = 0; i < 3; ++i) {
            const TransferReply block = Transfer(DownloadXml(path, "1", i, package.size()));
            EXPECT_EQ(Element(block.xml, "blockresult"), "1");
            joined += UnB64(Element(block.xml, "blockpayload"));
        }
        return joined;
    };
    EXPECT_EQ(downloadAll(), package);
    // The same block as the body's binary part, the other form the client reads.
    const std::string control =
        "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/control?";
    EXPECT_EQ(Post(control + "blocks-in-data=1", "").status, 200);
    const TransferReply binary = Transfer(DownloadXml(path, "1", 2, package.size()));
    EXPECT_EQ(Element(binary.xml, "blockresult"), "1");
    // Block 2 starts at 2 * 40960 = 81920 and runs to the end of the package.
    EXPECT_EQ(binary.data, package.substr(81920));
    // Switches the binary form off again, since downloadAll reads the payload from the XML.
    EXPECT_EQ(Post(control + "blocks-in-data=0&chunked=1", "").status, 200);

    const std::string list = Network(FileListXml());
    EXPECT_EQ(Element(list, "action-result"), "1");
    EXPECT_EQ(Element(list, "total-files"), "1");
    // In the list the path comes as escaped XML text, while the requests send it in Base64.
    EXPECT_EQ(Element(list, "filefullpath"), "C:/Users/me/Docs/report &amp; notes.txt");
    EXPECT_EQ(Element(list, "assetsize"), "100000");
    EXPECT_EQ(Element(list, "folder-id"), "7");

    // A restart keeps the session, the package and the list.
    StartServer();
    // There is no new sign-in here: the id and secret from before the restart must still work, so
    // the server has to have kept them in its data folder.
    EXPECT_EQ(downloadAll(), package);
    // The whole reply is compared, so each field of the list has to survive, not just the file's
    // name.
    EXPECT_EQ(Network(FileListXml()), list);
}

// Each rule is set through the control endpoint and used up by the requests right after it. The
// order of the steps matters, as a leftover rule would hit a later check.
TEST_F(EndToEnd, FaultsFromControlRequests)
{
    SignIn();
    // Query values are URL-encoded: "=" inside a rule is %3D.
    const std::string control =
        "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/control?";
    const std::string package = Package(50000);
    const std::string path = "D:/f.bin";

    // Without a count the rule applies to one request. It names 205, so the CreateUpload that
    // follows, which the 204 rule below addresses, passes untouched.
    EXPECT_EQ(Post(control + "fault=205:code%3D13", "").status, 200);
    const std::string id =
        Element(Transfer(CreateUploadXml(path, package.size())).xml, "clientupload-id");
    // The checksum is always right, so an unexpected result can only come from the rule. The 50000
    // bytes make blocks of 40960 and 9040.
    auto sendBlock = [&](size_t i) {
        const std::string block = package.substr(i * 40960, 40960);
        return Element(
            Transfer(UploadBlockXml(id, path, package.size(), i, block, Crc(block)), block).xml,
            "blockresult");
    };
    EXPECT_EQ(sendBlock(0), "13");
    EXPECT_EQ(sendBlock(1), "1") << "the fault was used up; block 0 is still missing";
    // Blocks may arrive in any order: the one that fills the last gap gets "2", here the first
    // block.
    EXPECT_EQ(sendBlock(0), "2");
    // One request can set several rules, each for its own message. The count of 1 makes the first
    // CreateUpload below fail and the second succeed.
    EXPECT_EQ(Post(control + "fault=204:code%3D99:count%3D1&fault=205:refuse%3D503", "").status,
              200);
    EXPECT_EQ(Element(Transfer(CreateUploadXml(path, 10)).xml, "action-result"), "99");
    EXPECT_EQ(Element(Transfer(CreateUploadXml(path, 10)).xml, "action-result"), "1");
    const std::string block = package.substr(0, 40960);
    // This rule answers with an HTTP status instead of a result code, so only the status can be
    // checked.
    EXPECT_EQ(
        Transfer(UploadBlockXml(id, path, package.size(), 0, block, Crc(block)), block).status,
        503);

    EXPECT_EQ(Post(control + "fault=211:drop%3D10", "").status, 200);
    // Uses Post directly because Transfer does not pass on libcurl's code, the sign of a
    // connection cut in the middle of a reply.
    const HttpReply cut = Post(Url("/client/transfermanager.php"),
                               Openssl(ZeroPad("\r\n" + DownloadXml(path, "1", 0, 50000)), false));
    EXPECT_NE(cut.code, CURLE_OK) << "connection closed after 10 of the announced bytes";
    // A rule that cannot be read is reported to the sender rather than ignored.
    EXPECT_EQ(Post(control + "fault=nonsense", "").status, 400);

    // The one-page file list and the file versions go out as 224 and 216 under the names that
    // 222 and 223 share: a rule for either id reaches them.
    for (const char* rule : {"224", "222"}) {
        EXPECT_EQ(Post(control + "fault=" + rule + ":code%3D9", "").status, 200);
        EXPECT_EQ(Element(Network(FileListXml()), "action-result"), "9") << rule;
    }
    // Built once for three uses: one for each rule and a last one that shows no rule is left.
    const std::string versions = Envelope("RequestFileVersions", {{"session-id", sessionId_},
                                                                  {"machine-guid", kMachine},
                                                                  {"backupsetguid", kMachine},
                                                                  {"filefullpath", B64(path)},
                                                                  {"page-number", "1"},
                                                                  {"perpage-rowcount", "10"}});
    for (const char* rule : {"216", "223"}) {
        EXPECT_EQ(Post(control + "fault=" + rule + ":code%3D9", "").status, 200);
        EXPECT_EQ(Element(Network(versions), "action-result"), "9") << rule;
    }
    EXPECT_EQ(Element(Network(versions), "action-result"), "1") << "each rule fired once";

    EXPECT_EQ(Post(control + "expire-sessions=1", "").status, 200);
    // The result is readable, so replies about an expired session are still encrypted with that
    // session's secret.
    EXPECT_EQ(Element(Transfer(CreateUploadXml(path, 10)).xml, "action-result"), "22");
    EXPECT_EQ(Element(Network(FileListXml()), "action-result"), "22");
    // Stores a new id and secret, and the same request works again.
    SignIn();
    EXPECT_EQ(Element(Network(FileListXml()), "action-result"), "1");
}

// An empty POST on a handle that keeps its connection for the next one.
CURLcode PostOn(CURL* curl, const std::string& url, std::string* sink)
{
    // The caller owns the handle. libcurl keeps the connection inside it after the transfer and
    // reuses it for the next call to the same host and port.
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty string still makes this a POST, with a content length of 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    // Turns a stalled connection into an error code after 10 seconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    return curl_easy_perform(curl);
}

// The client keeps its connections open between requests (keep-alive) on several sockets at
// once: idle ones must not hold up a new connection until they time out.
TEST_F(EndToEnd, IdleKeptConnectionsDoNotStallANewOne)
{
    const std::string control =
        "http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/control";
    // The handles stay open until the end of the test, since cleaning one up would close its
    // connection.
    std::vector<CURL*> idle;
    std::string sink;
    auto request = [&](CURL* curl) { return PostOn(curl, control, &sink); };
    for (int i = 0; i < 24; ++i) {
        idle.push_back(curl_easy_init());
        const CURLcode code = request(idle.back());
        EXPECT_EQ(code, CURLE_OK) << "connection " << i;
        // Stops at the first failure; otherwise each further connection could wait for its full
        // timeout.
        if (code != CURLE_OK)
            break;
    }
    // A new handle has no connection to reuse, so this request has to be accepted while the others
    // sit idle.
    CURL* fresh = curl_easy_init();
    EXPECT_EQ(request(fresh), CURLE_OK) << "a new connection waited behind idle ones";
    curl_easy_cleanup(fresh);
    for (CURL* curl : idle)
        curl_easy_cleanup(curl);
}

// Kept-alive connections, on the HTTP port and on the shared one, cost nothing while idle: the
// server waits for each one's next request without waking up, serves it on the same connection,
// and a stop ends them at once rather than at the idle limit.
TEST_F(EndToEnd, KeptConnectionsIdleWithoutWakingTheServer)
{
    std::vector<CURL*> kept;
    std::string sink;
    auto request = [&](CURL* curl, int port) {
        return PostOn(curl, "http://127.0.0.1:" + std::to_string(port) + "/control?clear=1", &sink);
    };
    // Even numbers use the HTTP port and odd ones the shared port, 8 connections each. Both loops
    // use the same rule, because a handle sent to the other port would have to open a new
    // connection.
    auto portOf = [&](size_t i) {
        return i % 2 == 0 ? server_->HttpPort() : server_->SharedPort();
    };
    for (size_t i = 0; i < 16; ++i) {
        kept.push_back(curl_easy_init());
        EXPECT_EQ(request(kept.back(), portOf(i)), CURLE_OK) << "connection " << i;
    }

    // Idle connections used to be polled some 90 times a second each.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Voluntary context switches are counted for the whole process, and the server runs inside it.
    // Polling 16 connections 90 times a second would give about 1440, well above the limit of 300,
    // which leaves room for unrelated wake-ups.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, 300) << "threads woke while every connection idled";

    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(request(kept[i], portOf(i)), CURLE_OK) << "connection " << i;
        // Starts at -1 so that a failed query is not mistaken for 0, the value that means the last
        // request opened no new connection.
        long opened = -1;
        curl_easy_getinfo(kept[i], CURLINFO_NUM_CONNECTS, &opened);
        EXPECT_EQ(opened, 0) << "connection " << i << " was not kept";
    }
    // Half the idle limit (60 s): a stop that waited for the idle connections takes all of it.
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server stops it while the handles still hold their connections open. TearDown
    // finds the pointer empty and has nothing left to stop.
    server_.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "the stop waited for idle connections to time out";
    for (CURL* curl : kept)
        curl_easy_cleanup(curl);
}

// Sends a request head on a fresh connection and reads until the server closes it or the wait
// runs out; the reply and whether the server closed the connection.
std::pair<std::string, bool> HeadOnly(int port, const std::string& head, int waitMs)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    bool closed = false;
    // MSG_NOSIGNAL makes a connection the server has already closed return an error; otherwise
    // SIGPIPE would end the test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
        // A fixed deadline: each wait gets only the time still left, so a server sending a little
        // at a time cannot stretch the total.
        const auto deadline = start + std::chrono::milliseconds(waitMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            // Both a timeout and a poll error end the reading with the connection reported as not
            // closed.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            // A reset counts as closed too: it is another way in which the server's end of the
            // connection can go away.
            closed = n == 0 || (n < 0 && errno == ECONNRESET);
            if (n <= 0)
                break;
            reply.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return {reply, closed};
}

// A body past the limit is refused from its announced length, and the connection closed, before
// any of it is sent: the server used to wait for (and read) every announced byte first.
TEST_F(EndToEnd, BodyPastTheLimitIsRefusedFromItsAnnouncedLength)
{
    // The length 102401 pins the transfer limit at no more than 102400 bytes. In the last case the
    // client waits for permission to send, and the first answer must be the refusal rather than an
    // interim "100 Continue".
    const struct {
        const char* path;
        const char* length;
        const char* extra;
    } cases[] = {
        {"/client/transfermanager.php?qvp=1-1-0&sid=1", "1000000000000", ""},
        {"/client/transfermanager.php?qvp=1-1-0&sid=1", "102401", ""},
        {"/client/networkmanager.php?qvp=1-1-0&sid=1", "1000000000000", ""},
        {"/control?clear=1", "1000000000000", "Expect: 100-continue\r\n"},
    };
    for (const auto& c : cases) {
        // Ends with the blank line that closes the head. No body byte follows, so a server that
        // waits for the body would run into the timeout.
        const std::string head = std::string("POST ") + c.path +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                 "application/octet-stream\r\nContent-Length: " +
                                 c.length + "\r\n" + c.extra + "\r\n";
        const auto [reply, closed] = HeadOnly(server_->HttpPort(), head, 60000);
        // Twelve characters cover the protocol version and the status code; the reason phrase is
        // left open.
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 413") << c.path << " " << c.length << reply;
        EXPECT_TRUE(closed) << c.path << " " << c.length << ": the connection stayed open";
    }
    // Within the limit the body is still read as usual.
    EXPECT_EQ(
        Post("http://127.0.0.1:" + std::to_string(server_->HttpPort()) + "/control?clear=1", "")
            .body,
        "ok\n");
}

// The program prints the ports it bound on one line and stops on SIGTERM.
TEST(Program, PrintsTheChosenPortsAndStopsOnTerm)
{
    // Unlike the tests above, this one starts the built executable as a separate process and sees
    // only its output and exit status.
    char pattern[] = "/tmp/velmo-testserver-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    // The script writes straight into this folder, so the certificate and key below have no "tls"
    // part in their paths.
    ASSERT_EQ(std::system((std::string(VELMO_TESTSERVER_CA_SCRIPT) + " " + root.string()).c_str()),
              0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // These strings are made before the fork, so the child only has to pass pointers on and does
    // not allocate memory.
    const std::string data = (root / "data").string();
    const std::string cert = (root / "server.pem").string();
    const std::string key = (root / "server.key").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its standard output into the pipe and becomes the server. execl returns only
    // on failure; _exit(127) then leaves without running the test program's own exit handlers.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::execl(VELMO_TESTSERVER_EXE, VELMO_TESTSERVER_EXE, "--data", data.c_str(), "--cert",
                cert.c_str(), "--key", key.c_str(), "--http-port", "0", "--https-port", "0",
                "--port", "0", "--account", "a@b.c:secret-word", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c = 0;
    pollfd wait{out[0], POLLIN, 0};
    // Reads one byte at a time up to the line break, waiting at most 20 seconds for each. The
    // parent has closed its own write end, so a child that dies early gives end of file and ends
    // the loop.
    while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 20000) == 1 &&
           ::read(out[0], &c, 1) == 1)
        line += c;
    int http = 0;
    int https = 0;
    EXPECT_EQ(
        std::sscanf(line.c_str(), "velmo-testserver http-port=%d https-port=%d", &http, &https), 2)
        << line;
    // Port 0 was requested for both, so numbers above 0 show that the line carries the ports
    // really bound.
    EXPECT_GT(http, 0);
    EXPECT_GT(https, 0);
    // The account's password is given on the command line and must not appear in the printed line.
    EXPECT_EQ(line.find("secret-word"), std::string::npos);
    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without a handler SIGTERM would kill the process and WIFEXITED would be false. A normal exit
    // with 0 shows that the program shut itself down.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(out[0]);
    // A failed removal is ignored, so leftover files do not turn a passed test into a failure.
    std::error_code ec;
    fs::remove_all(root, ec);
}

} // namespace
} // namespace testserver
