#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Numbered change records appended to segment files journal-<first record>.log (mode 0600).
// Each record is "<number> <length> <CRC-32 hex>\n<text>\n", so a record cut short by a crash
// is told from a whole one and dropped when read. Not safe for concurrent use: the owner
// serialises calls.
namespace testserver
{

class StateJournal
{
  public:
    struct Record {
        uint64_t number = 0;
        std::string text;
    };

    explicit StateJournal(std::filesystem::path folder);
    ~StateJournal();
    StateJournal(const StateJournal&) = delete;
    StateJournal& operator=(const StateJournal&) = delete;

    // The records of every segment, oldest segment first. A segment's records end at its first
    // torn or damaged one.
    std::vector<Record> ReadAll() const;
    // Appends go to a new segment whose first record is `first` from now on.
    bool StartSegment(uint64_t first);
    // Writes the record whole or not at all (a failed write is cut off again).
    bool Append(uint64_t number, std::string_view text);
    // Bytes in the current segment.
    uint64_t SegmentBytes() const { return segmentBytes_; }

    // Deletes the segments that start before `first`.
    static void RemoveSegmentsBefore(const std::filesystem::path& folder, uint64_t first);

  private:
    std::filesystem::path folder_;
    int fd_ = -1;
    uint64_t segmentBytes_ = 0;
};

} // namespace testserver
