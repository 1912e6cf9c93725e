#pragma once

// Shared pieces of the local database tests: a private data folder and event log per test,
// and a writer of table files that goes through the record-file store directly, so fixtures
// do not depend on the database code under test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/db_tables.h"
#include "catalogue/record_file.h"
#include "platform/utf16.h"

#include <gtest/gtest.h>

namespace dbtest
{

namespace fs = std::filesystem;

// Points VELMO_DATA_DIR and VELMO_EVENTLOG at a fresh folder for one test.
class DataFolder
{
  public:
    DataFolder()
    {
        std::random_device random;
        m_root = fs::temp_directory_path() / ("velmo_db_" + std::to_string(random()));
        fs::create_directories(m_root);
        ::setenv("VELMO_DATA_DIR", m_root.c_str(), 1);
        ::setenv("VELMO_EVENTLOG", (m_root / "events.log").c_str(), 1);
    }
    ~DataFolder()
    {
        ::unsetenv("VELMO_DATA_DIR");
        ::unsetenv("VELMO_EVENTLOG");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }

    fs::path Root() const { return m_root; }
    fs::path DBFiles() const { return m_root / "DB Files"; }
    fs::path TableFile(const std::u16string& table) const
    {
        return DBFiles() / (velmo::platform::ToUtf8(table) + ".gdb");
    }
    std::string Events() const
    {
        std::ifstream in(m_root / "events.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    fs::path m_root;
};

// Opens (creating) a table file of the database's layout and reads it through.
inline std::unique_ptr<CGGDBFile> OpenTable(const DataFolder& folder, const std::u16string& name)
{
    fs::create_directories(folder.DBFiles());
    auto table = std::make_unique<CGGDBFile>();
    std::u16string path = velmo::platform::ToUtf16(folder.DBFiles().string() + "/");
    EXPECT_EQ(table->Open(nullptr, 3, 0, 1, 1024, 2048, path, name, u"VELMO"), kDbFileOk);
    return table;
}

// Every record of a table as key -> list, in file order of first appearance.
inline std::map<uint32_t, CPropertyBag>
ReadTable(const DataFolder& folder, const std::u16string& name, const char16_t* keyField)
{
    auto table = OpenTable(folder, name);
    table->BeginRead(CWideString(keyField));
    std::map<uint32_t, CPropertyBag> records;
    CPropertyBag list;
    while (table->ReadNext(list) != ERR_DBFILE_ENDOFFILE) {
        uint32_t key = 0;
        EXPECT_TRUE(list.GetU32(CWideString(keyField), key));
        EXPECT_TRUE(records.emplace(key, std::move(list)).second) << "two records share id " << key;
    }
    table->Close(1);
    return records;
}

// Stores one record through its table row, under the given id.
template <typename Row, typename Info> void InsertRecord(CGGDBFile& table, Info info, uint32_t id)
{
    Row row;
    row.SetInfo(&info);
    CPropertyBag list;
    ASSERT_TRUE(row.ConvertTo(list));
    ASSERT_EQ(table.Insert(id, list), kDbFileOk);
}

inline void InsertBackUpRecord(CGGDBFile& table, const CDBBackUpFileInfo& info)
{
    InsertRecord<CDBBackUpFileRecord>(table, info, info.m_dwBackupFileID);
}

inline void InsertTimeStampRecord(CGGDBFile& table, const CDBTimeStampInfo& info)
{
    InsertRecord<CTimeStampRecord>(table, info, info.m_dwTimeStampID);
}

inline void InsertFileRecord(CGGDBFile& table, const CDBFileInfo& info)
{
    InsertRecord<CDBFileRecord>(table, info, info.m_dwFileID);
}

inline CDBBackUpFileInfo Upload(const std::u16string& path, const std::u16string& signature)
{
    CDBBackUpFileInfo info;
    info.m_strFullPath = path;
    info.m_strSignature = signature;
    info.m_strZipPassword = u"zip-" + signature;
    info.m_strVersionValue = u"v-" + signature;
    info.m_ullFileSize = path.size();
    return info;
}

} // namespace dbtest
