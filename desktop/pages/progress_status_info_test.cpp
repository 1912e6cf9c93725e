// The progress reader against lists written byte by byte outside our code (Python's struct, in
// fuzz/progress): every field of a whole snapshot, and damaged lists that stop the reading.
#include <fstream>
#include <iterator>
#include <vector>

#include <QtTest/QtTest>

#include "desktop/pages/progress_status_info.h"
#include "foundation/property_bag.h"

using velmo::desktop::ProgressStatusInfo;

namespace
{

// Ends the test run when the file is absent, empty or does not parse, so a setup problem cannot
// pass for a reader result.
CPropertyBag Load(const char* name)
{
    std::ifstream in(std::string(VELMO_PAGES_SOURCE_DIR "/fuzz/progress/") + name,
                     std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    CPropertyBag list;
    if (bytes.empty() || !list.ParseBuffer(bytes.data(), bytes.size()))
        qFatal("cannot read %s", name);
    return list;
}

// A record whose every field differs from the golden list's, to see which fields were read.
ProgressStatusInfo Previous()
{
    ProgressStatusInfo info;
    info.m_dwBackupFileCount = 999;
    info.m_ullRestoreTotalSize = 999;
    info.m_ullRemainingTime = 999;
    // Set to 0 rather than 999 because the golden list holds 1: a 0 afterwards shows that the
    // field was not read.
    info.m_dwNoSpace = 0;
    return info;
}

} // namespace

// QtTest runs each private slot as a test. Each one builds its own record and list, so they do not
// depend on one another.
class ProgressStatusInfoTest : public QObject
{
    Q_OBJECT

  private slots:
    void readsEveryFieldOfAWholeSnapshot()
    {
        const CPropertyBag list = Load("full.bin");
        ProgressStatusInfo info;
        QVERIFY(info.ReadFromList(list));
        QCOMPARE(info.m_dwBackupStatus, 3u);
        QCOMPARE(info.m_dwScanningStatus, 5u);
        QCOMPARE(info.m_dwRestoreStatus, 7u);
        QCOMPARE(info.m_dwScanCount, 40u);
        QCOMPARE(info.m_dwFileChangeCount, 12u);
        // Needs more than 32 bits: a reader that stopped after four bytes would give 0x3456789A.
        QCOMPARE(info.m_ullBackupTotalSize, 0x123456789Aull);
        QCOMPARE(info.m_ullBackupDoneSize, 0x100000001ull);
        // The é is U+00E9, stored as E9 00, so the text check also covers a code unit whose low
        // byte is above 0x7F.
        QCOMPARE(info.m_strCurBackupFile, std::u16string(u"/home/ann/Résumé.odt"));
        QCOMPARE(info.m_ullCurBackupFileSize, 5000000000ull);
        QCOMPARE(info.m_ullCurBackupFileDone, 4294967297ull);
        QCOMPARE(info.m_ullBackupDonePackedSize, 0x200000003ull);
        QCOMPARE(info.m_ullCurPackedSize, 0x300000004ull);
        QCOMPARE(info.m_dwBackupFileCount, 41u);
        QCOMPARE(info.m_dwBackupCompleteCount, 17u);
        QCOMPARE(info.m_dwBackupStoppedCount, 2u);
        QCOMPARE(info.m_dwBackupFailedCount, 1u);
        QCOMPARE(info.m_ullRestoreTotalSize, 0x500000000ull);
        QCOMPARE(info.m_ullRestoreDoneSize, 0x400000000ull);
        QVERIFY(info.m_strCurRestoreFile.empty());
        QCOMPARE(info.m_ullCurRestoreFileSize, 6000000000ull);
        QCOMPARE(info.m_ullCurRestoreFileDone, 123ull);
        QCOMPARE(info.m_dwRestoreFileCount, 9u);
        QCOMPARE(info.m_dwRestoreCompleteCount, 8u);
        QCOMPARE(info.m_dwRestoreStoppedCount, 6u);
        QCOMPARE(info.m_dwRestoreFailedCount, 4u);
        QCOMPARE(info.m_dwComputerDeleted, 1u);
        QCOMPARE(info.m_dwNoSpace, 1u);
        QCOMPARE(info.m_dwNoPermissionToWrite, 1u);
        // The marker fills just the low half of a 64-bit field. Sign extension of its fourth byte
        // would set the upper half too and fail here.
        QCOMPARE(info.m_ullSpeed, ProgressStatusInfo::kSpeedUnknown);
        // REMAININGTIME is the last key in the reader's table, so this value shows that the walk
        // reached the end.
        QCOMPARE(info.m_ullRemainingTime, 3725ull);

        // Reading over an already filled record must replace its values, not add to them; the text
        // would show any appending.
        ProgressStatusInfo again = info;
        QVERIFY(again.ReadFromList(list));
        QCOMPARE(again.m_ullRemainingTime, info.m_ullRemainingTime);
        QCOMPARE(again.m_strCurBackupFile, info.m_strCurBackupFile);
    }

    void aMissingKeyKeepsTheFieldsFromThereOn()
    {
        ProgressStatusInfo info = Previous();
        QVERIFY(!info.ReadFromList(Load("missing_restore_total.bin")));
        // TOTALBACKUPFILECOUNT comes before TOTALRESTOREFILESIZE in the table, so 999 has already
        // been replaced by 41 when the walk stops.
        QCOMPARE(info.m_dwBackupFileCount, 41u); // read before the gap
        QCOMPARE(info.m_ullRestoreTotalSize, 999ull);
        QCOMPARE(info.m_dwNoSpace, 0u); // after the gap, though the list holds it
        QCOMPARE(info.m_ullRemainingTime, 999ull);
    }

    void aShortValueStopsTheReadingAtItsField()
    {
        ProgressStatusInfo info = Previous();
        QVERIFY(!info.ReadFromList(Load("short_value.bin")));
        // This field stands directly before the backup file count in the table. It is new while
        // the count is still 999, which places the stop at the count.
        QCOMPARE(info.m_ullCurBackupFileDone, 4294967297ull);
        QCOMPARE(info.m_dwBackupFileCount, 999u);
        QCOMPARE(info.m_ullRestoreTotalSize, 999ull);
    }

    void aLongerValueGivesItsFirstBytes()
    {
        CPropertyBag list;
        // The low four bytes make 0x2A = 42. The FF bytes lie beyond the 32-bit field and would
        // show up if they were taken in.
        const uint8_t wide[8] = {0x2A, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
        QVERIFY(list.AddNew(u"CURRENTBACKUPSTATUS", wide, sizeof wide));
        ProgressStatusInfo info;
        // The list holds the first key alone, so the walk fails at the second one, after the
        // status has been stored.
        QVERIFY(!info.ReadFromList(list));
        QCOMPARE(info.m_dwBackupStatus, 42u);
    }
};

// Supplies main. The .moc include after it is needed because the Q_OBJECT class is defined in a
// .cpp file.
QTEST_MAIN(ProgressStatusInfoTest)
#include "progress_status_info_test.moc"
