// Listing a chosen folder's files on disk, and folding the file checks back into its record.
#include <sys/stat.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "desktop/pages/folder_listing.h"

using namespace velmo::desktop;

namespace
{

// A failed QVERIFY returns from this helper only, so the calling test is marked as failed but
// still runs on. The file is closed, and its bytes written out, when file goes out of scope.
void WriteFile(const QString& path, int bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(bytes, 'x'));
}

// Sorted because a folder gives its entries in no fixed order. The plain comparison goes by
// character code, so ".hidden" comes first and "été.txt" after the ASCII names.
QStringList Names(const FolderListing& listing)
{
    QStringList names;
    for (const FileRow& row : listing.rows)
        names << QString::fromStdU16String(row.name);
    names.sort();
    return names;
}

} // namespace

class FolderListingTest : public QObject
{
    Q_OBJECT

  private slots:
    // The tree holds three files that must be listed and four entries that must not: a file in an
    // excluded subfolder, a pipe, a link to a folder and a link to a file.
    void listsRegularFilesOnlyAndNeverFollowsLinks()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        QVERIFY(QDir(d).mkpath("sub/skip"));
        WriteFile(d + "/.hidden", 10);
        // 1536 bytes are 1.5 kilobytes: the totals keep the fraction while the row's text says "2
        // KB".
        WriteFile(d + "/été.txt", 1536);
        WriteFile(d + "/sub/inner.pdf", 1);
        WriteFile(d + "/sub/skip/secret", 1);
        QVERIFY(::mkfifo((d + "/fifo").toLocal8Bit().constData(), 0600) == 0);
        // This link leads back to the top folder, so a listing that followed it would meet the
        // same files again.
        QVERIFY(QFile::link(d, d + "/sub/loop"));
        QVERIFY(QFile::link(d + "/été.txt", d + "/link.txt"));

        CBackupFolderInfo record;
        record.m_strFolderPath = d.toStdU16String();
        record.m_dwCheckFlag = 1;
        record.InsertSubfolder((d + "/sub/skip").toStdU16String(), 0);
        // Despite the method's name this marks a chosen file: its row comes back checked and is
        // the only one counted as selected.
        record.InsertUnCheckFile((d + "/été.txt").toStdU16String());
        std::vector<size_t> batches;
        std::vector<FileRow> received;
        FolderListing listing = ListFolderFiles(
            record, [] { return true; },
            [&](std::vector<FileRow> rows) {
                // The size is noted before the rows are moved out of the batch.
                batches.push_back(rows.size());
                for (FileRow& row : rows)
                    received.push_back(std::move(row));
            });
        // The rows went to the receiver alone.
        QVERIFY(listing.rows.empty());
        // Put back by hand so that Names and the loop below can read the rows from the listing.
        listing.rows = std::move(received);

        QVERIFY(listing.complete);
        QCOMPARE(Names(listing), (QStringList{".hidden", "inner.pdf", "été.txt"}));
        // Three files are fewer than the ten of a full batch, so they arrive together in one last
        // batch.
        QCOMPARE(batches, std::vector<size_t>{3});
        QCOMPARE(listing.totalFiles, 3u);
        QCOMPARE(listing.selectedFiles, 1u);
        QCOMPARE(listing.selectedKilobytes, 1.5);
        for (const FileRow& row : listing.rows) {
            if (row.name != u"été.txt")
                continue;
            QVERIFY(row.checked);
            QCOMPARE(row.sizeText, std::u16string(u"2 KB"));
            QCOMPARE(QString::fromStdU16String(row.folder), d);
            // Only the shape is checked, since the time itself depends on when and in which zone
            // the test runs.
            QVERIFY(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                        .match(QString::fromStdU16String(row.dateText))
                        .hasMatch());
        }

        StoreFileSelection(record, 1, listing);
        // 1.5 selected kilobytes x 10000 = 15000, while the count below takes in all three files,
        // not just the checked one.
        QCOMPARE(record.m_ullFileSize, uint64_t(15000));
        QCOMPARE(record.m_dwFileCount, 3u);
        QCOMPARE(record.m_strFilterRule, std::u16string(u"*.*"));
        QCOMPARE(record.m_unCheckFiles,
                 (std::set<std::u16string>{(d + "/été.txt").toStdU16String()}));
    }

    void aCancelledListingKeepsTheChosenFilesNotYetListed()
    {
        QTemporaryDir dir;
        for (int i = 0; i < 35; ++i)
            WriteFile(dir.path() + QString("/f%1").arg(i), 1);
        CBackupFolderInfo record;
        record.m_strFolderPath = dir.path().toStdU16String();
        record.m_dwCheckFlag = 1;
        record.m_dwFileCount = 35;
        for (int i = 0; i < 35; ++i)
            record.InsertUnCheckFile((dir.path() + QString("/f%1").arg(i)).toStdU16String());
        int asked = 0;
        // The first question, after ten files, is answered yes (1 < 2) and the second, after
        // twenty, no (2 < 2), so 20 of the 35 files are read.
        const FolderListing listing = ListFolderFiles(record, [&] { return ++asked < 2; });
        QVERIFY(!listing.complete);
        QCOMPARE(listing.rows.size(), size_t(20));

        const CBackupFolderInfo before = record;
        StoreFileSelection(record, 1, listing);
        QVERIFY(record == before);
        // Unchecking the whole folder needs no list of its files.
        StoreFileSelection(record, 0, listing);
        QCOMPARE(record.m_dwCheckFlag, 0u);
        QVERIFY(record.m_unCheckFiles.empty());
        // The count stays at the record's 35 although the listing stopped at 20 files.
        QCOMPARE(record.m_dwFileCount, 35u);
    }

    // Only a cancelled listing is incomplete: a folder that cannot be read gives an empty listing
    // that still counts as complete.
    void aFolderThatCannotBeOpenedListsNothing()
    {
        CBackupFolderInfo record;
        record.m_strFolderPath = u"/nonexistent/velmo";
        record.m_dwCheckFlag = 2;
        const FolderListing listing = ListFolderFiles(record, [] { return true; });
        QVERIFY(listing.complete);
        QVERIFY(listing.rows.empty());
    }
};

QTEST_GUILESS_MAIN(FolderListingTest)
#include "folder_listing_test.moc"
