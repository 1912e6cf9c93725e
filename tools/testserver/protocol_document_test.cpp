// Request reading and reply writing against hand-written documents.
#include <gtest/gtest.h>

#include "tools/testserver/protocol_names.h"
#include "tools/testserver/reply_builder.h"
#include "tools/testserver/request_parser.h"

namespace testserver
{
namespace
{

TEST(ProtocolNames, SharedNamesAndCaseInsensitiveLookup)
{
    // Several ids can share one name: 216 and 223 both carry this one, so the name alone does not
    // tell which id was meant.
    EXPECT_EQ(ProtocolName(216), "RequestFileVersions");
    EXPECT_EQ(ProtocolName(223), "RequestFileVersions");
    EXPECT_EQ(ProtocolName(222), "RequestFileList");
    EXPECT_EQ(ProtocolName(224), "RequestFileList");
    EXPECT_EQ(ProtocolName(210), "DeleteFile");
    // Ids without a name, here 200 and 226, give an empty string instead of failing.
    EXPECT_EQ(ProtocolName(200), "");
    EXPECT_EQ(ProtocolName(226), "");
    EXPECT_EQ(ProtocolIdOfName("requestmachinelist"), 220);
    // Looking up a shared name gives 216, not 223, so going from id to name and back need not
    // return the id you began with.
    EXPECT_EQ(ProtocolIdOfName("REQUESTFILEVERSIONS"), 216);
    EXPECT_EQ(ProtocolIdOfName("DeleteFile"), 210);
    // Zero is the answer for an unknown name, so it cannot serve as a real id.
    EXPECT_EQ(ProtocolIdOfName("Nonsense"), 0);
    // The element that carries the result code depends on the id: 205 and 219 answer in one, 204
    // in the other. A reply built with the wrong name would hide its result from a reader looking
    // for the right one.
    EXPECT_EQ(ResultElementOf(205), "blockresult");
    EXPECT_EQ(ResultElementOf(219), "blockresult");
    EXPECT_EQ(ResultElementOf(204), "action-result");
}

TEST(RequestParser, ReadsTheEnvelopeLineByLine)
{
    const std::string xml = "<?xml version='1.0'?>\r\n"
                            "<qvp version='1.0'>\r\n"
                            "<protocol-id>RequestMachineList</protocol-id>\r\n"
                            "<protocol-params>\r\n"
                            "<session-id>7</session-id>\r\n"
                            "<machine-guid>G</machine-guid>\r\n"
                            "</protocol-params>\r\n"
                            "</qvp>\r\n";
    std::string error;
    const auto request = ParseProtocolRequest(xml, PathEncoding::AllPathElements, &error);
    ASSERT_TRUE(request) << error;
    EXPECT_EQ(request->protocolName, "RequestMachineList");
    EXPECT_EQ(request->protocolId, 220);
    // Parameters are kept as a list of pairs in document order, which is what lets the tests
    // address them by index and lets a name occur more than once.
    ASSERT_EQ(request->params.size(), 2u);
    EXPECT_EQ(request->params[0], (std::pair<std::string, std::string>{"session-id", "7"}));
    EXPECT_EQ(request->Get("machine-guid"), "G");
    // An absent parameter reads as empty text, just like one that is present and empty; Has tells
    // the two apart.
    EXPECT_EQ(request->Get("absent"), "");
    EXPECT_FALSE(request->hasFolderList);
}

TEST(RequestParser, UnescapedAmpersandInATextIsKeptAsItStands)
{
    // Strict XML would refuse the first ampersand, as "&D " is no reference. The parser has to
    // keep that one and still decode the real "&amp;" after it. The null error pointer shows that
    // a caller may do without the message.
    const auto request = ParseProtocolRequest(
        "<qvp><protocol-id>CreateBUS</protocol-id><protocol-params>"
        "<backupsetname>R&D &amp; more</backupsetname></protocol-params></qvp>",
        PathEncoding::None, nullptr);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Get("backupsetname"), "R&D & more");
}

TEST(RequestParser, LoginPasswordReferencesAreUndone)
{
    const std::string xml = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n"
                            "<protocol-id>Login</protocol-id>\r\n<protocol-params>\r\n"
                            "<emailaddress>a@b.c</emailaddress>\r\n"
                            "<password>p&#038;w&#060;&#062;&#034;&#039;</password>\r\n"
                            "</protocol-params>\r\n</qvp>\r\n";
    const auto request = ParseProtocolRequest(xml, PathEncoding::None, nullptr);
    ASSERT_TRUE(request);
    // The references are decimal with a leading zero: 38 is the ampersand, 60 and 62 the angle
    // brackets, 34 and 39 the two quotes.
    EXPECT_EQ(request->Get("password"), "p&w<>\"'");
}

// Folder list of UploadFolderList: "C:/Docs" and "D:/" in Base64, as the client sends them.
const char* const kFolderRequest = "<?xml version='1.0'?>\r\n<qvp version='1.0'>\r\n"
                                   "<protocol-id>UploadFolderList</protocol-id>\r\n"
                                   "<protocol-params>\r\n"
                                   "<session-id>7</session-id>\r\n"
                                   "<machine-guid>G</machine-guid>\r\n"
                                   "<backuptime>2012-03-04 05:06:07</backuptime>\r\n"
                                   "<folder-list>\r\n"
                                   "<folder>\r\n<id>1</id>\r\n<path>QzovRG9jcw==</path>\r\n"
                                   "</folder>\r\n"
                                   "<folder>\r\n<id>2</id>\r\n<path>RDov</path>\r\n</folder>\r\n"
                                   "</folder-list>\r\n"
                                   "</protocol-params>\r\n</qvp>\r\n";

TEST(RequestParser, PathEncodingRules)
{
    const auto folders =
        ParseProtocolRequest(kFolderRequest, PathEncoding::AllPathElements, nullptr);
    ASSERT_TRUE(folders);
    ASSERT_TRUE(folders->hasFolderList);
    ASSERT_EQ(folders->folders.size(), 2u);
    EXPECT_EQ(folders->folders[0].id, "1");
    // "QzovRG9jcw==" decoded. No file path stands in this request, so under AllPathElements the
    // folder paths are taken as Base64.
    EXPECT_EQ(folders->folders[0].path, "C:/Docs");
    EXPECT_EQ(folders->folders[1].path, "D:/");

    // With a file path present, only file paths were encoded; "path" stands as it is.
    const std::string both = "<qvp><protocol-id>UploadFolderList</protocol-id><protocol-params>"
                             "<filefullpath>Qzovx</filefullpath>"
                             "<folder-list><folder><id>1</id><path>C:/x</path></folder>"
                             "</folder-list></protocol-params></qvp>";
    // Five characters are no multiple of 4, and one undecodable path refuses the whole request
    // instead of passing the raw text on.
    EXPECT_FALSE(ParseProtocolRequest(both, PathEncoding::AllPathElements, nullptr))
        << "Qzovx is not Base64";
    const std::string both2 = "<qvp><protocol-id>RequestFileVersions</protocol-id>"
                              "<protocol-params><filefullpath>QzovYS50eHQ=</filefullpath>"
                              "<filefullpath>RDov</filefullpath>"
                              "<folder-list><folder><id>1</id><path>C:/x</path></folder>"
                              "</folder-list></protocol-params></qvp>";
    const auto network = ParseProtocolRequest(both2, PathEncoding::AllPathElements, nullptr);
    ASSERT_TRUE(network);
    // Both file paths share one element name and stay separate entries, each decoded. The folder
    // path checked below contains ":" and would not decode, so it also proves that it was left
    // alone.
    EXPECT_EQ(network->params[0].second, "C:/a.txt");
    EXPECT_EQ(network->params[1].second, "D:/");
    EXPECT_EQ(network->folders[0].path, "C:/x");

    // The transfer body encodes only the first file path.
    const auto transfer = ParseProtocolRequest(both2, PathEncoding::FirstFileFullPath, nullptr);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(transfer->params[0].second, "C:/a.txt");
    // "RDov" is valid Base64 for "D:/", yet it stays as sent: under this rule the position
    // decides, not whether the text looks encoded.
    EXPECT_EQ(transfer->params[1].second, "RDov");

    // An empty element stays empty.
    const auto empty =
        ParseProtocolRequest("<qvp><protocol-id>BackingUpDone</protocol-id><protocol-params>"
                             "<filefullpath></filefullpath></protocol-params></qvp>",
                             PathEncoding::FirstFileFullPath, nullptr);
    ASSERT_TRUE(empty);
    // The element is recorded although it has no text, so decoding an empty path neither drops the
    // parameter nor fails the request.
    EXPECT_TRUE(empty->Has("filefullpath"));
    EXPECT_EQ(empty->Get("filefullpath"), "");
}

TEST(RequestParser, RefusesBrokenDocuments)
{
    // Pairs a document with a word its error message must contain, so a case that is refused for
    // another reason fails too. Changing the wording of the parser's messages can therefore break
    // this test.
    struct Case {
        const char* xml;
        const char* why;
    };
    // A missing protocol-params element is reported with the same word as a missing protocol-id,
    // which is why two cases expect "protocol-id". In the last case "<B" opens a tag that is cut
    // off by the next "<".
    for (const Case c :
         {Case{"not xml at all", "not XML"},
          Case{"<other><protocol-id>Login</protocol-id><protocol-params/></other>", "root"},
          Case{"<qvp><protocol-params/></qvp>", "protocol-id"},
          Case{"<qvp><protocol-id>Login</protocol-id></qvp>", "protocol-id"},
          // The client does not escape texts: a less-than sign breaks them.
          Case{"<qvp><protocol-id>CreateBUS</protocol-id><protocol-params>"
               "<backupsetname>A<B</backupsetname></protocol-params></qvp>",
               "not XML"}}) {
        std::string error;
        EXPECT_FALSE(ParseProtocolRequest(c.xml, PathEncoding::None, &error)) << c.xml;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(ReplyBuilder, WritesTheEnvelopeAndEscapesText)
{
    ReplyBuilder reply("RequestMachineList");
    // The calls return the builder, so they chain. Plain int and uint64_t values are both passed,
    // so both argument types must keep compiling and print as bare digits. Elements opened by hand
    // are closed by hand, in reverse order.
    reply.Add("action-result", 1)
        .Add("list-items", uint64_t{1})
        .Open("machine-list")
        .Open("machine")
        .Add("machine-guid", "G")
        .Add("machine-name", "R&D <box>")
        .Close("machine")
        .Close("machine-list");
    // The caller opened neither protocol-results nor qvp; the builder writes both at the start and
    // Finish closes them. Lines end in CR LF, and only the text between tags is escaped, so "R&D
    // <box>" changes while the tags stay.
    EXPECT_EQ(reply.Finish(), "<?xml version='1.0'?>\r\n"
                              "<qvp version='1.0'>\r\n"
                              "<protocol-id>RequestMachineList</protocol-id>\r\n"
                              "<protocol-results>\r\n"
                              "<action-result>1</action-result>\r\n"
                              "<list-items>1</list-items>\r\n"
                              "<machine-list>\r\n"
                              "<machine>\r\n"
                              "<machine-guid>G</machine-guid>\r\n"
                              "<machine-name>R&amp;D &lt;box&gt;</machine-name>\r\n"
                              "</machine>\r\n"
                              "</machine-list>\r\n"
                              "</protocol-results>\r\n"
                              "</qvp>\r\n");
}

TEST(ReplyBuilder, WritesBase64OfBytesInPlaceAndCanBeTakenWhenDone)
{
    using namespace std::string_literals;
    ReplyBuilder reply("DownloadBlock");
    // The payload begins with a zero byte, so the s suffix is needed to keep its length. 00 ff fe
    // gives "AP/+" and 3f 3e gives "Pz4=", which brings in both special characters and the
    // padding. Empty input still writes its element.
    reply.Add("blockresult", 1).AddBase64("blockpayload", "\x00\xff\xfe?>"s).AddBase64("e", "");
    const std::string expected = "<?xml version='1.0'?>\r\n"
                                 "<qvp version='1.0'>\r\n"
                                 "<protocol-id>DownloadBlock</protocol-id>\r\n"
                                 "<protocol-results>\r\n"
                                 "<blockresult>1</blockresult>\r\n"
                                 "<blockpayload>AP/+Pz4=</blockpayload>\r\n"
                                 "<e></e>\r\n"
                                 "</protocol-results>\r\n"
                                 "</qvp>\r\n";
    EXPECT_EQ(reply.Finish(), expected);
    // Asking again must give the same document, so Finish may not add the closing tags a second
    // time.
    EXPECT_EQ(reply.Finish(), expected);
    // The rvalue form may give the builder's own buffer away, so it comes last and the builder is
    // not used afterwards.
    EXPECT_EQ(std::move(reply).Finish(), expected);
}

TEST(ReplyBuilder, EscapesEveryMarkupCharacterWhereverItStands)
{
    // Long enough to show a mistake in copying long stretches without markup, such as a piece lost
    // before or after the one character that is escaped between two of them.
    const std::string base64(60000, 'Q');
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"plain /path/name.txt", "plain /path/name.txt"},
        {"&", "&amp;"},
        {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"<start", "&lt;start"},
        {"end>", "end&gt;"},
        {"a&&b", "a&amp;&amp;b"},
        {"R&D 'x' \"y\"", "R&amp;D &apos;x&apos; &quot;y&quot;"},
        {std::string("nul\0&", 5), std::string("nul\0&amp;", 9)},
        {"\xC3\xBC<\xF0\x9F\x98\x80", "\xC3\xBC&lt;\xF0\x9F\x98\x80"},
        {base64 + "+/=", base64 + "+/="},
        {base64 + "<" + base64, base64 + "&lt;" + base64},
    };
    // Every text is tried twice, by XmlEscape alone and through Add, so the two ways cannot drift
    // apart. The case with a zero byte gives explicit lengths, 5 before escaping and 9 after,
    // because a literal would stop at the zero.
    for (const auto& c : cases) {
        // The message is cut to 40 characters, as some texts run to more than 60000.
        EXPECT_EQ(XmlEscape(c.text), c.escaped) << c.text.substr(0, 40);
        ReplyBuilder reply("P");
        reply.Add("v", c.text);
        const std::string document = reply.Finish();
        // Searching with both tags and the line end means that a text cut short, or followed by
        // stray bytes, does not match.
        EXPECT_NE(document.find("<v>" + c.escaped + "</v>\r\n"), std::string::npos)
            << c.text.substr(0, 40);
    }
}

} // namespace
} // namespace testserver
