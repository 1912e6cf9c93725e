// The restore list as the service reads it, against bytes made by hand with Python's struct.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <QtCore/QByteArray>
#include <QtTest/QtTest>

#include "desktop/pages/restore_list.h"
#include "foundation/tools.h"

using namespace velmo::desktop;

namespace
{

CRestoreBackupFileItem File(const std::u16string& path, uint64_t size = 1536)
{
    CRestoreBackupFileItem file;
    file.m_strFullPath = path;
    file.m_strLastModifyTime = u"2026-01-02 03:04:05";
    file.m_strVersionValue = u"v1";
    file.m_ullFileSize = size;
    file.m_strSignature = u"sig";
    file.m_strZipPassword = u"pw";
    file.m_ullAssetSize = 700;
    return file;
}

QByteArray ReadAll(int fd)
{
    QByteArray bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, bytes.size())) > 0;)
        bytes.append(buffer, n);
    return bytes;
}

QByteArray Padded(const QByteArray& fields)
{
    return fields + QByteArray(int(kRestoreRecordSize) - fields.size(), '\0');
}

QByteArray Record(const QByteArray& list, int k)
{
    return list.mid(k * int(kRestoreRecordSize), int(kRestoreRecordSize));
}

std::u16string PathOf(const QByteArray& record)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(record.constData());
    std::u16string path;
    CTools::ConvertFromByte(begin, begin + record.size(), path);
    return path;
}

CDownLoadData Request(std::vector<CRestoreBackupFileItem> files, std::u16string destination)
{
    CDownLoadData request;
    request.m_strDestination = std::move(destination);
    request.m_files = std::move(files);
    return request;
}

} // namespace

class RestoreListTest : public QObject
{
    Q_OBJECT

  private slots:
    void headAndFileRecordsAreTheAgreedBytes()
    {
        const RestoreList list = BuildRestoreList(
            Request({File(u"/a"), File(u"/b"), File(u"/home/u/été.txt")}, u"D:\\R"));
        QVERIFY(list.fd.Valid());
        const QByteArray bytes = ReadAll(list.fd.Get());
        QCOMPARE(bytes.size(), 4 * int(kRestoreRecordSize));

        // struct: count 3, flag 0, the folder "D:\R".
        const QByteArray head = QByteArray::fromHex(
            "5b00200000000300000020005d0000005b00200000000000000020005d0000005b0020000000080000"
            "0044003a005c00520020005d000000");
        QCOMPARE(head.size(), 56);
        QCOMPARE(Record(bytes, 0), Padded(head));

        // The last chosen file comes first, each of its texts framed, sizes in 32 bits.
        const QByteArray file = QByteArray::fromHex(
            "5b00200000001e0000002f0068006f006d0065002f0075002f00e9007400e9002e00740078007400"
            "20005d0000005b00200000002600000032003000320036002d00300031002d003000320020003000"
            "33003a00300034003a003000350020005d0000005b0020000000040000007600310020005d000000"
            "5b00200000000006000020005d0000005b00200000000600000073006900670020005d0000005b00"
            "20000000040000007000770020005d0000005b0020000000bc02000020005d000000");
        QCOMPARE(Record(bytes, 1), Padded(file));
        QCOMPARE(PathOf(Record(bytes, 2)), std::u16string(u"/b"));
        QCOMPARE(PathOf(Record(bytes, 3)), std::u16string(u"/a"));
    }

    // A file of 4 GiB or more: its record holds the seven fields as ever, with the sizes' low
    // halves, and the high halves of both sizes after them in the otherwise zero tail.
    void aFileOf4GiBOrMoreCarriesTheHighHalvesInTheTail()
    {
        const RestoreList list =
            BuildRestoreList(Request({File(u"/big", (6ull << 30) + 7), File(u"/a")}, u"/r"));
        QVERIFY(list.fd.Valid());
        const QByteArray bytes = ReadAll(list.fd.Get());
        QCOMPARE(bytes.size(), 3 * int(kRestoreRecordSize));

        // struct: the seven fields, the file size as its low half 0x80000007.
        const QByteArray fields = QByteArray::fromHex(
            "5b0020000000080000002f0062006900670020005d0000005b0020000000260000003200300032003600"
            "2d00300031002d00300032002000300033003a00300034003a003000350020005d0000005b0020000000"
            "040000007600310020005d0000005b00200000000700008020005d0000005b0020000000060000007300"
            "6900670020005d0000005b0020000000040000007000770020005d0000005b0020000000bc0200002000"
            "5d000000");
        QCOMPARE(fields.size(), 172);
        // Then the high halves: 1 for the file, 0 for its package.
        const QByteArray tail =
            QByteArray::fromHex("5b00200000000100000020005d0000005b00200000000000000020005d000000");
        QCOMPARE(Record(bytes, 2), Padded(fields + tail));
        // A smaller file's record has no tail.
        QCOMPARE(Record(bytes, 1).mid(168), QByteArray(int(kRestoreRecordSize) - 168, '\0'));
    }

    void longListsKeepTheirOrderAcrossWrites()
    {
        std::vector<CRestoreBackupFileItem> files;
        for (int i = 0; i < 600; ++i)
            files.push_back(File(u"/f" + QString::number(i).toStdU16String()));
        const RestoreList list = BuildRestoreList(Request(files, u"/r"));
        QVERIFY(list.fd.Valid());
        const QByteArray bytes = ReadAll(list.fd.Get());
        QCOMPARE(bytes.size(), 601 * int(kRestoreRecordSize));
        QCOMPARE(PathOf(Record(bytes, 1)), std::u16string(u"/f599"));
        QCOMPARE(PathOf(Record(bytes, 256)), std::u16string(u"/f344"));
        QCOMPARE(PathOf(Record(bytes, 600)), std::u16string(u"/f0"));
    }

    void theListCannotBeChangedOnceHandedOver()
    {
        const RestoreList list = BuildRestoreList(Request({File(u"/a")}, u"/r"));
        QVERIFY(list.fd.Valid());
        const int seals = ::fcntl(list.fd.Get(), F_GET_SEALS);
        QVERIFY(seals & F_SEAL_WRITE);
        QVERIFY(seals & F_SEAL_GROW);
        QVERIFY(seals & F_SEAL_SHRINK);
        QVERIFY(seals & F_SEAL_SEAL);
        QCOMPARE(::pwrite(list.fd.Get(), "x", 1, 0), ssize_t(-1));
        QCOMPARE(::ftruncate(list.fd.Get(), 0), -1);
        QCOMPARE(::lseek(list.fd.Get(), 0, SEEK_CUR), off_t(0));
    }

    void oversizeRequestsAreRefusedWhole_data()
    {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("path");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QString>("destination");
        // A file record holds 112 bytes of framing and the five texts; "v1", "sig", "pw" and
        // the time take 52 bytes, so a path of 941 units fills 2046 bytes and 942 fill 2048.
        // A file of 4 GiB or more needs 32 bytes more for its tail: 925 units fill 2046.
        const QString fits = "/" + QString(940, 'a');
        const QString tooLong = "/" + QString(941, 'a');
        const qulonglong big = 6ull << 30;
        QTest::newRow("a file of 6 GiB") << int(RestoreListFault::None) << "/big" << big << "/r";
        QTest::newRow("a record of 2048 bytes")
            << int(RestoreListFault::RecordTooLong) << tooLong << 10ull << "/r";
        QTest::newRow("a record of 2046 bytes")
            << int(RestoreListFault::None) << fits << 10ull << "/r";
        QTest::newRow("a 6 GiB file's record of 2078 bytes")
            << int(RestoreListFault::RecordTooLong) << fits << big << "/r";
        QTest::newRow("a 6 GiB file's record of 2046 bytes")
            << int(RestoreListFault::None) << "/" + QString(924, 'a') << big << "/r";
        QTest::newRow("a destination of 2048 bytes")
            << int(RestoreListFault::DestinationTooLong) << "/a" << 10ull << QString(1000, 'd');
        QTest::newRow("a destination of 2046 bytes")
            << int(RestoreListFault::None) << "/a" << 10ull << QString(999, 'd');
    }

    void oversizeRequestsAreRefusedWhole()
    {
        QFETCH(int, fault);
        QFETCH(QString, path);
        QFETCH(qulonglong, size);
        QFETCH(QString, destination);
        const RestoreList list = BuildRestoreList(
            Request({File(u"/ok"), File(path.toStdU16String(), size), File(u"/ok2")},
                    destination.toStdU16String()));
        QCOMPARE(int(list.fault), fault);
        QCOMPARE(list.fd.Valid(), fault == int(RestoreListFault::None));
        if (fault == int(RestoreListFault::RecordTooLong) ||
            fault == int(RestoreListFault::SizeTooLarge))
            QCOMPARE(list.faultPath, path.toStdU16String());
    }

    // What the user is told of the path limit: with a real signature and long server values (a
    // ten-digit version, a 32-character zip password) a path of 870 characters fits, or of 435
    // characters that take two UTF-16 units each; one of 875 never does.
    void aPathOfAbout870CharactersFitsWhateverTheServerGave()
    {
        const auto withServerValues = [](std::u16string path) {
            CRestoreBackupFileItem file = File(path);
            file.m_strVersionValue = u"4294967295";
            file.m_strSignature = u"0123456789abcdef0123456789abcdef";
            file.m_strZipPassword = std::u16string(32, u'z');
            return file;
        };
        std::u16string emoji;
        for (int i = 0; i < 435; ++i)
            emoji += u"\U0001F600";
        const struct {
            std::u16string path;
            RestoreListFault fault;
        } cases[] = {
            {u"/" + std::u16string(869, u'a'), RestoreListFault::None},
            {u"/" + std::u16string(868, u'\u00e4'), RestoreListFault::None}, // two UTF-8 bytes
            {u"/" + emoji.substr(0, emoji.size() - 2), RestoreListFault::None},
            {u"/" + std::u16string(874, u'a'), RestoreListFault::RecordTooLong},
        };
        for (const auto& c : cases) {
            const RestoreList list =
                BuildRestoreList(Request({withServerValues(c.path)}, u"/r"));
            QCOMPARE(int(list.fault), int(c.fault));
        }
    }

    // A package of 4 GiB or more cannot be fetched: the request is refused, naming the file.
    void anAssetSizeOverThirtyTwoBitsIsRefused()
    {
        CRestoreBackupFileItem file = File(u"/a");
        file.m_ullAssetSize = 1ull << 32;
        const RestoreList list = BuildRestoreList(Request({file}, u"/r"));
        QCOMPARE(int(list.fault), int(RestoreListFault::SizeTooLarge));
        QCOMPARE(list.faultPath, std::u16string(u"/a"));
    }
};

QTEST_GUILESS_MAIN(RestoreListTest)
#include "restore_list_test.moc"
