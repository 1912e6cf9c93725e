#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Faults the tests ask for, by command line or control request. A rule names a protocol id and
// what happens to its next requests:
//   "<id>:code=<n>[:count=<k>]"      the reply carries only the result element, set to n
//   "<id>:refuse=<status>[:count=<k>]"  an HTTP error status with an empty body
//   "<id>:drop=<bytes>[:count=<k>]"  the reply is cut after that many body bytes and the
//                                    connection closed
//   "<id>:rekey=1[:count=<k>]"       the reply is enciphered under another session key
// count defaults to 1; "*" as the id matches every request. ":for=<ms>" in place of a count
// applies the rule to every matching request for that many milliseconds after it is added.
namespace testserver
{

struct FaultRule {
    enum class Kind { Code, Refuse, Drop, Rekey };
    int protocolId = 0; // 0 = any
    Kind kind = Kind::Code;
    int value = 0;
    int remaining = 1;
    int forMs = 0; // > 0: every match until forMs after Add, remaining not counted
    std::chrono::steady_clock::time_point until{};
};

std::optional<FaultRule> ParseFaultRule(std::string_view spec, std::string* error);

class FaultInjector
{
  public:
    void Add(const FaultRule& rule);
    void Clear();
    // Takes one use of the first rule that matches the id, if any.
    std::optional<FaultRule> Take(int protocolId);
    // True while no rule is waiting to be taken.
    bool Empty() const;

    // Milliseconds to wait before answering each block of an upload or download.
    void SetBlockDelayMs(int ms);
    int BlockDelayMs() const;
    // Milliseconds to wait before answering each block of an unchanged-file list.
    void SetListBlockDelayMs(int ms);
    int ListBlockDelayMs() const;
    // Download blocks from this index on are answered only once the hold is lifted (-1), as by
    // a server stalled in the middle of a file; Clear lifts it too. A held answer waits a
    // minute at most.
    void HoldDownloadBlocksFrom(int index);
    // Returns once a download block of this index (the request's text) is not held.
    void WaitWhileHeld(std::string_view blockIndex);
    // Once asked to, each download block asked for is noted, its file's path and index, in the
    // order asked; a test takes them to see what a download fetched.
    void NoteDownloadBlocks(bool on);
    void NoteDownloadBlock(std::string_view path, std::string_view blockIndex);
    std::vector<std::pair<std::string, int64_t>> TakeDownloadBlocksAsked();

  private:
    void DropExpired() const; // under mutex_
    mutable std::mutex mutex_;
    mutable std::vector<FaultRule> rules_;
    std::condition_variable holdLifted_;
    int holdFrom_ = -1;
    bool noteAsked_ = false;
    std::vector<std::pair<std::string, int64_t>> asked_;
    int blockDelayMs_ = 0;
    int listBlockDelayMs_ = 0;
};

} // namespace testserver
