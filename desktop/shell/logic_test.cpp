// Texts, formatters, account figures, option records and history queries: the shell's logic
// without a window or a bus.
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include "catalogue/key_lists.h"
#include "desktop/shell/account_info.h"
#include "desktop/shell/fake_seams.h"
#include "desktop/shell/fake_service.h"
#include "desktop/shell/file_type_info.h"
#include "desktop/shell/history_queries.h"
#include "desktop/shell/image_fit.h"
#include "desktop/shell/option_records.h"
#include "desktop/shell/ui_text.h"
#include "desktop/shell/value_format.h"
#include "foundation/base64.h"
#include "platform/ini_file.h"

using namespace velmo::desktop;

namespace
{

// QCOMPARE can print a QString when a comparison fails, so the UTF-16 texts are compared in that
// form.
QString Q(const std::u16string& text)
{
    return QString::fromStdU16String(text);
}

// A failed open marks the test as failed but leaves just this helper, not the test. The file is
// flushed and closed when the QFile goes out of scope, so the caller can read it at once.
void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

// The private slots are run by Qt Test one after another. The tests that need a service or a
// prompter make their own fakes, so scripted results and recorded calls do not carry over. The
// program folder in the environment is shared by the whole process, which is why init sets it
// again.
class ShellLogicTest : public QObject
{
    Q_OBJECT

  private slots:
    // Runs before each test function and each data row, so the temporary folder that textLookup
    // names does not reach the tests after it.
    void init()
    {
        // The formatters read their units from the program folder's English.ini; tests that
        // need another one point VELMO_PROGRAM_DIR at a folder of their own.
        qputenv("VELMO_PROGRAM_DIR", VELMO_SHELL_BINARY_DIR);
    }

    // The texts are formatted while the table is built; the test itself then compares two strings
    // per row.
    void sizesAndDurations_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        const uint64_t KiB = 1024, TiB = KiB * KiB * KiB * KiB;
        const auto row = [](const char* name, const std::u16string& actual, const char* expected) {
            QTest::newRow(name) << Q(actual) << QString::fromUtf8(expected);
        };
        row("0 B", Util_FormatSizeText(0), "0 bytes");
        row("999 B", Util_FormatSizeText(999), "999 bytes");
        // The unit changes at 1000, not at 1024, and digits are cut rather than rounded: 1000 /
        // 1024 = 0.9765 becomes 0.97, not 0.98.
        row("1000 B", Util_FormatSizeText(1000), "0.97 KB");
        row("1024 B", Util_FormatSizeText(1024), "1 KB");
        // The same step one unit up: 1023999 / 1024 = 999.999 is cut to 999, and one byte more
        // makes 1000 KB, which is shown as 0.97 MB.
        row("1023999 B", Util_FormatSizeText(1023999), "999 KB");
        row("1024000 B", Util_FormatSizeText(1024000), "0.97 MB");
        // 12636 / 1024 = 12.339, of which three digits stay.
        row("12.34 KiB", Util_FormatSizeText(12636), "12.3 KB");
        row("5 TiB", Util_FormatSizeText(5 * TiB), "5 TB");
        // TB is the last unit here, so the number grows past 999 and takes three decimals.
        row("5000 TiB", Util_FormatSizeText(5000 * TiB), "5000.000 TB");
        // This variant keeps the closing zero of 1.50, but a whole number still has no decimals.
        row("two decimals 1536", Util_FormatSizeTextTwoDecimals(1536), "1.50 KB");
        row("two decimals 1024", Util_FormatSizeTextTwoDecimals(1024), "1 KB");
        row("two decimals 12.34 KiB", Util_FormatSizeTextTwoDecimals(12636), "12.3 KB");
        // Part of a KB counts as a whole one, so 0.5 gives 1 and 1234.2 gives 1,235. An excess as
        // small as 0.00001 is dropped: 999.00001 stays 999.
        row("KB 0", Util_FormatSizeKBText(0), "0 KB");
        row("KB 0.5", Util_FormatSizeKBText(0.5), "1 KB");
        row("KB 2.0", Util_FormatSizeKBText(2.0), "2 KB");
        row("KB 999.00001", Util_FormatSizeKBText(999.00001), "999 KB");
        row("KB 1234.2", Util_FormatSizeKBText(1234.2), "1,235 KB");
        row("KB 1234567", Util_FormatSizeKBText(1234567), "1,234,567 KB");
        row("KB 123456789012", Util_FormatSizeKBText(123456789012.0), "123,456,789,012 KB");
        // Digits are grouped up to twelve of them; with thirteen the number is written plain.
        row("KB 13 digits", Util_FormatSizeKBText(1234567890123.0), "1234567890123 KB");
        // Zero takes the singular, while 60 and 3600 take the plural with 1.
        row("0 s", Util_FormatDurationText(0), "0 second");
        row("59 s", Util_FormatDurationText(59), "59 seconds");
        row("60 s", Util_FormatDurationText(60), "1 minutes");
        row("312 s", Util_FormatDurationText(312), "5 minutes 12 seconds");
        row("3600 s", Util_FormatDurationText(3600), "1 hours");
        // From an hour on the seconds are not shown: 3661 s is 1 h 1 min 1 s. The 30 s left over
        // in 7230 s still bring out "0 minutes", whereas an exact hour shows hours alone.
        row("3661 s", Util_FormatDurationText(3661), "1 hours 1 minutes");
        row("7230 s", Util_FormatDurationText(7230), "2 hours 0 minutes");
        // The number packs three parts: 2010805 / 1000000 = 2, the remaining 10805 / 10000 = 1,
        // and 805 is left.
        row("version 2.1.805", Util_FormatVersionNumber(2 * 1000000 + 1 * 10000 + 805), "2.1.805");
        row("version 0", Util_FormatVersionNumber(0), "0.0.0");
    }

    void sizesAndDurations()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void textLookup()
    {
        QTemporaryDir dir;
        const std::string path = (dir.path() + "/English.ini").toStdString();
        // Missing file: the built-in text.
        QCOMPARE(Q(Util_GetUIText(u"VelmoGUIAPP", u"IDS_SIZE_KB", u"KB", path)), QString("KB"));
        // The look-up above found no file at this path. Those below must see the new one, so a
        // miss may not be remembered.
        WriteFile(
            QString::fromStdString(path),
            "[VelmoGUIAPP]\nIDS_SIZE_KB=Kilobytes\nIDS_SIZE_MB=\n[LoginDlg]\nIDD_LOGIN_DIALOG="
            "  Velmo  \nLONG=" +
                QByteArray(300, 'x') +
                "\n[Quotes]\nLEAD=\" Port \"\nSINGLE=' a'\nODD=\"a\nONE=\"\n"
                "MIXED=\"a'\nINNER=a \"b\" c\n");
        // Section and key are found in any letter case.
        QCOMPARE(Q(Util_GetUIText(u"velmoguiapp", u"ids_size_kb", u"KB", path)),
                 QString("Kilobytes"));
        // Missing key: the default; empty value: empty.
        QCOMPARE(Q(Util_GetUIText(u"VelmoGUIAPP", u"IDS_SIZE_GB", u"GB", path)), QString("GB"));
        QCOMPARE(Q(Util_GetUIText(u"VelmoGUIAPP", u"IDS_SIZE_MB", u"MB", path)), QString());
        // Blanks around an unquoted value are dropped.
        QCOMPARE(Q(Util_GetUIText(u"LoginDlg", u"IDD_LOGIN_DIALOG", u"x", path)), QString("Velmo"));
        // A value of 300 characters is cut to 259.
        QCOMPARE(Util_GetUIText(u"LoginDlg", u"LONG", u"", path).size(), size_t(259));
        // Matching quotes around a value go and keep its end blanks; anything else stays.
        const std::pair<const char16_t*, const char*> quoted[] = {
            {u"LEAD", " Port "}, {u"SINGLE", " a"},  {u"ODD", "\"a"},
            {u"ONE", "\""},      {u"MIXED", "\"a'"}, {u"INNER", "a \"b\" c"}};
        for (const auto& [key, expected] : quoted)
            QCOMPARE(Q(Util_GetUIText(u"Quotes", key, u"", path)), QString(expected));
        // A default is never unquoted.
        QCOMPARE(Q(Util_GetUIText(u"Quotes", u"NONE", u"\"x\"", path)), QString("\"x\""));
        // The formatters take their units from the program's file.
        qputenv("VELMO_PROGRAM_DIR", dir.path().toUtf8());
        // 2048 bytes are 2 KB, and the unit's name now comes from the file written above.
        QCOMPARE(Q(Util_FormatSizeText(2048)), QString("2 Kilobytes"));
    }

    // Holds the built-in texts and English.ini together: a text changed in one place alone fails
    // here. Keys that are in the file but not in the table go unnoticed.
    void everyTextIsInEnglishIni()
    {
        const std::string path = std::string(VELMO_SOURCE_DIR) + "/desktop/English.ini";
        const velmo::platform::IniDocument ini = velmo::platform::LoadIniFile(path);
        QSet<QString> keys;
        for (const UiTextEntry& entry : kAllUiTexts) {
            const auto value = ini.Get(entry.section, entry.key);
            QVERIFY2(value.has_value(),
                     qPrintable(QString::fromStdU16String(std::u16string(entry.key))));
            QCOMPARE(Q(*value), Q(std::u16string(entry.text)));
            // The set holds keys without their sections, so the same key in two sections fails as
            // well.
            QVERIFY(!keys.contains(Q(std::u16string(entry.key))));
            keys.insert(Q(std::u16string(entry.key)));
        }
    }

    void imageFitting()
    {
        // A zero on any of these sides must be caught before the proportions are worked out, as
        // they divide by the heights and widths.
        QCOMPARE(Util_FitImageRect(0, 10, QRect(0, 0, 100, 100)), QRect());
        QCOMPARE(Util_FitImageRect(10, 0, QRect(0, 0, 100, 100)), QRect());
        QCOMPARE(Util_FitImageRect(10, 10, QRect(0, 0, 0, 100)), QRect());
        // Wide image in a square: full width, centred vertically.
        QCOMPARE(Util_FitImageRect(200, 100, QRect(0, 0, 100, 100)), QRect(0, 25, 100, 50));
        // Tall image: full height, centred horizontally.
        QCOMPARE(Util_FitImageRect(100, 200, QRect(10, 10, 100, 100)), QRect(35, 10, 50, 100));
        // The size of a missing file is invalid, which takes the same way out as an empty image.
        QCOMPARE(Util_GetImageFitRect("/nonexistent.png", QRect(0, 0, 10, 10)), QRectF());
    }

    void fileTypeFromNameOnly()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/report.pdf";
        const FileTypeInfo info = GetFileTypeInfo(path);
        // The wording of the type depends on the type database and the language of the machine, so
        // the test asks for some text, not for a certain one.
        QVERIFY(!info.typeName.isEmpty());
        QVERIFY(!QFile::exists(path));
        // The folder must still be empty: the look-up may not create the file or leave anything
        // beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);
    }

    void freeSpaceMargin()
    {
        const uint64_t GiB = 1ull << 30;
        QCOMPARE(Util_GetFreeSpaceMargin(0), int64_t(0));
        // Exactly 10 GiB still has the rate 0.1, which makes 1 GiB. One byte more drops the rate
        // to 0.06, so the margin falls at that point: 0.06 * 10737418241 = 644245094.46, cut to
        // whole bytes.
        QCOMPARE(Util_GetFreeSpaceMargin(10 * GiB), int64_t(1073741824));    // r = 0.1
        QCOMPARE(Util_GetFreeSpaceMargin(10 * GiB + 1), int64_t(644245094)); // r = 0.06
        QCOMPARE(Util_GetFreeSpaceMargin(1000 * GiB), int64_t(24803436134)); // r = 0.0231
    }

    void profileXml()
    {
        UserProfileInfo profile;
        profile.m_strFirstName = u"kept";
        // This text has no first name, and the one already in the profile must survive it.
        Util_ParseProfileXml(u"<profile><lastname>Lee</lastname></profile>", profile);
        QCOMPARE(Q(profile.m_strFirstName), QString("kept"));
        Util_ParseProfileXml(u"<profile><firstname>Ana</firstname><website>w</website>"
                             u"<total-space>abc</total-space><used-space>42</used-space></profile>",
                             profile);
        QCOMPARE(Q(profile.m_strFirstName), QString("Ana"));
        // The second text has a first name but no last name, and then the last name ends up empty
        // rather than kept. A total that is not a number gives 0 and does not stop the used space
        // from being read.
        QCOMPARE(Q(profile.m_strLastName), QString());
        QCOMPARE(Q(profile.m_strWebSite), QString("w"));
        QCOMPARE(profile.m_ullTotalSpace, uint64_t(0));
        QCOMPARE(profile.m_ullUsedSpace, uint64_t(42));
    }

    void webSignInQuery()
    {
        // Expected text made with Python's base64 and a hand-written form encoder.
        const std::u16string user = u"ana.maria.ana.maria.ana.maria.ana.maria.ana.maria.ana.maria."
                                    u"ana.maria.ana.maria.ana.maria.ana.maria.ana.maria.ana.maria."
                                    u"x@example.com";
        const std::u16string stored = u"cEBzcyB3w7ZyZCY8"; // "p@ss wörd&<"
        const QString expected = QStringLiteral("https://www.velmo.com/account?referrer="
                                                "PD94bWwgdmVyc2lvbj0iMS4wIiBlbmNvZGluZz0idXRmLTgiPz"
                                                "4NCjxMb2dpbl9Gb3JtPg0KPHR4dEVtYWlsPmFuYS"
                                                "5tYXJpYS5hbmEubWFyaWEuYW5hLm1hcmlhLmFuYS5tYXJpYS5h"
                                                "bmEubWFyaWEuYW5hLm1hcmlhLmFuYS5tYXJpYS5h"
                                                "bmEubWFyaWEuYW5hLm1hcmlhLmFuYS5tYXJpYS5hbmEubWFyaW"
                                                "EuYW5hLm1hcmlhLnhAZXhhbXBsZS5jb208L3R4dE"
                                                "VtYWlsPg0KPHR4dFBhc3N3b3JkPnBAc3Mgd8O2cmQmYW1wOyZs"
                                                "dDs8L3R4dFBhc3N3b3JkPg0KPC9Mb2dpbl9Gb3Jt"
                                                "Pg0K");
        // The two calls differ in the scheme alone: https gets the sign-in data as a query, http
        // comes back unchanged.
        QCOMPARE(Q(Util_BuildAutoLoginQuery(u"https://www.velmo.com/account", user, stored)),
                 expected);
        // The password never goes to a plain address.
        QCOMPARE(Q(Util_BuildAutoLoginQuery(u"http://www.velmo.com/account", user, stored)),
                 QString("http://www.velmo.com/account"));
    }

    void accountLevelAndSpace()
    {
        FakeService service;
        AccountFigures figures;
        figures.SetAccountType(u"Earlier");
        service.accountLevel = 4;
        // Level 4 is stored but brings no type name, so the earlier name stays; level 2 below
        // replaces it with "Pre Pay".
        QueryAccountType(&service, figures, {});
        QCOMPARE(figures.Get().accountLevel, 4);
        QCOMPARE(Q(figures.Get().accountType), QString("Earlier"));
        service.accountLevel = 2;
        QueryAccountType(&service, figures, {});
        QCOMPARE(Q(figures.Get().accountType), QString("Pre Pay"));

        // The service gives both figures as decimal text. The total, 10 GiB, does not fit in 32
        // bits, so a narrower conversion would show.
        service.usedSpace = u"1024";
        service.totalSpace = u"10737418240";
        QCOMPARE(QueryAccountSpace(&service, u"ana@example.com", figures), 0);
        QCOMPARE(figures.Get().profile.m_ullTotalSpace, uint64_t(10737418240));
        // The next call fails while the service holds a different total. The result is 1 and the
        // old figure must stay, not the new "1".
        service.ScriptHr("GetAccountSpace", {kE_FAIL});
        service.totalSpace = u"1";
        QCOMPARE(QueryAccountSpace(&service, u"ana@example.com", figures), 1);
        QCOMPARE(figures.Get().profile.m_ullTotalSpace, uint64_t(10737418240));

        int lost = 0;
        service.LoseService();
        // With the service gone the callback runs once, and the level from the last good answer is
        // kept.
        QueryAccountType(&service, figures, [&] { ++lost; });
        QCOMPARE(lost, 1);
        QCOMPARE(figures.Get().accountLevel, 2);
    }

    void optionsWithoutService()
    {
        FakeService service;
        service.SetConnected(false);
        COptionManager options;
        // Starts at the opposite of the default, so the 1 checked below proves that loading sets
        // the value even without a connection.
        options.m_advanced.m_bCheckForUpdate = 0;
        options.LoadSchedulingOptions(&service);
        options.LoadPerformanceOptions(&service);
        options.LoadAdvancedOptions(&service);
        QCOMPARE(options.m_advanced.m_bCheckForUpdate, 1);
        QCOMPARE(options.m_performance.m_bEnableBackupThrottling, 1);
        QCOMPARE(options.m_performance.m_bEnableRestoreThrottling, 1);
        QCOMPARE(options.m_performance.m_nBackupBandWidth, 1);
        QCOMPARE(options.m_performance.m_nRestoreBandWidth, 1);
        QCOMPARE(options.m_scheduling.m_nWeekOfMonth, 1);
        QVERIFY(options.m_scheduling.m_strScheduleTime.empty());
        // Saves send nothing without a connection.
        options.SaveAdvancedOptions(nullptr);
        QCOMPARE(service.CallCount("WriteOptionAdvancedData"), 0);
    }

    void advancedOrderBothWays()
    {
        FakeService service;
        // The two flags get different values, so a mix-up between the service's order and the
        // option record's order shows when they are loaded.
        service.advanced = AdvancedOptionsData{
            0,        0,       0,      /*skip locked*/ 1, /*check updates*/ 0, 0, 0, 0,
            u"proxy", u"8080", u"bob", u"secret"};
        COptionManager options;
        options.LoadAdvancedOptions(&service);
        QCOMPARE(options.m_advanced.m_bSkipLockedFile, 1); // field 6
        QCOMPARE(options.m_advanced.m_bCheckForUpdate, 0); // field 4
        // Both flags are turned round before saving, which tests the mapping in the other
        // direction too. The password is not touched and must come back as it was loaded.
        options.m_advanced.m_bSkipLockedFile = 0;
        options.m_advanced.m_bCheckForUpdate = 1;
        options.SaveAdvancedOptions(&service);
        QCOMPARE(service.advanced.SkipLockedFile, 0);
        QCOMPARE(service.advanced.CheckForUpdate, 1);
        QCOMPARE(Q(service.advanced.Password), QString("secret"));
        // The options file named to the service lies in the folder that init sets.
        QCOMPARE(Q(service.optionPaths.back()), QString(VELMO_SHELL_BINARY_DIR "/options.ini"));
    }

    // A folder with a subfolder goes into the fake, out as bytes and through the catalogue's own
    // parser. It must come back equal, so the fake speaks the same format as the code that reads
    // its lists.
    void fakeServiceServesCatalogueLists()
    {
        FakeService service;
        CBackupFolderInfo folder;
        folder.m_strName = u"Documents";
        folder.m_strFolderPath = u"/home/ana/Documents";
        folder.m_dwCheckFlag = 2;
        folder.InsertSubfolder(u"/home/ana/Documents/tmp", 0);
        service.SetFolders({folder});
        Bytes blob;
        QVERIFY(service.GetBackupFolderList(blob).Ok());
        CPropertyBag list;
        QVERIFY(list.ParseBuffer(blob.data(), blob.size()));
        std::vector<CBackupFolderInfo> back;
        Util_ParseFolderList(back, list);
        // A wrong size ends the test here, before back[0] is read.
        QCOMPARE(back.size(), size_t(1));
        QVERIFY(back[0] == folder);
    }

    void historySummaries()
    {
        FakeService service;
        FakePrompter prompter;
        // Starts with two records, so a list left alone can be told from one that was emptied.
        std::vector<CSummaryFileData> list(2);
        // No history: S_FALSE, count 0, the list stays.
        service.ScriptHr("ReadSummaryHisData", {kS_FALSE});
        QCOMPARE(Util_QuerySummaryHisData(list, &service, prompter, {}), 0);
        QCOMPARE(list.size(), size_t(2));
        // Damaged history: the message, and an empty list.
        service.summaryCount = -1;
        // The scripted S_FALSE served one call; this one succeeds with the count -1. The empty
        // records of the answer replace the two old entries, and the message is shown once.
        QCOMPARE(Util_QuerySummaryHisData(list, &service, prompter, {}), -1);
        QCOMPARE(list.size(), size_t(0));
        QCOMPARE(prompter.Messages().size(), size_t(1));
        QCOMPARE(Q(prompter.Messages()[0].text), QString("History data is corrupted ."));
        QCOMPARE(Q(prompter.Messages()[0].caption), QString("Velmo"));
        CSummaryFileData run;
        run.m_strTimeKey = u"2024-01-02 03:04:05";
        // Above 4294967295, so a size cut to 32 bits would not compare equal.
        run.m_ullSize = 5000000000ull;
        service.summaries = {run};
        service.summaryCount = 1;
        QCOMPARE(Util_QuerySummaryHisData(list, &service, prompter, {}), 1);
        QCOMPARE(Q(list.at(0).m_strTimeKey), QString("2024-01-02 03:04:05"));
        QCOMPARE(list.at(0).m_ullSize, 5000000000ull);
        // No connection: 0 and no call result used.
        service.SetConnected(false);
        // The fake still holds one run and a count of 1, so the 0 comes from the lost connection.
        QCOMPARE(Util_QuerySummaryHisData(list, &service, prompter, {}), 0);
    }

    void historyDetailsNotReadyThenReady()
    {
        FakeService service;
        FakePrompter prompter;
        CHistoryFileData file;
        file.m_strFileName = u"a.txt";
        service.details = {file, file};
        service.detailCount = 2;
        // The records are there from the start, but the first answer says they are not ready. The
        // same question asked again must then deliver both, with nothing to reset in between.
        service.ScriptHr("QueryHistoryDetail", {kS_FALSE});
        std::vector<CHistoryFileData> list;
        QCOMPARE(Util_QueryHistoryDetailData(list, u"2024-01-02 03:04:05", 1, &service, prompter),
                 -1);
        QVERIFY(list.empty());
        QCOMPARE(Util_QueryHistoryDetailData(list, u"2024-01-02 03:04:05", 1, &service, prompter),
                 2);
        QCOMPARE(Q(list.at(1).m_strFileName), QString("a.txt"));
        // The time key and the backup flag must reach the service unchanged.
        QCOMPARE(service.Calls().back(), std::string("QueryHistoryDetail(2024-01-02 03:04:05, 1)"));
        // Not being ready is no damage, so neither call may show a message.
        QVERIFY(prompter.Messages().empty());
    }
};

// Makes a main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(ShellLogicTest)
#include "logic_test.moc"
