/*
 * Parses textual fault specs into rules and keeps them, with block delays, a download hold and a
 * log of requested blocks, in one object shared between threads. A spec goes through the parser,
 * is added to the rule list, and is then taken by protocol id, with the earliest added match
 * winning. One mutex guards all of this state, and a condition variable lets held block requests
 * sleep until the hold moves or is lifted.
 */
#include "tools/testserver/fault_injection.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <utility>

namespace testserver
{
namespace
{

// Accepts a value only if the whole text is one decimal int: "12x", an empty field and an
// out-of-range number all give nullopt.
std::optional<int> ReadInt(std::string_view text)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace

// Splits the spec at colons, the id first and then key=value fields in any order. For
// "205:drop=10:count=2" the fields are "205", "drop=10" and "count=2". On failure the message goes
// to error, which may be null.
std::optional<FaultRule> ParseFaultRule(std::string_view spec, std::string* error)
{
    auto fail = [&](const char* why) -> std::optional<FaultRule> {
        if (error != nullptr)
            *error = std::string("fault '") + std::string(spec) + "': " + why;
        return std::nullopt;
    };
    FaultRule rule;
    bool haveKind = false;
    size_t start = 0;
    for (int part = 0; start <= spec.size(); ++part) {
        const size_t colon = spec.find(':', start);
        const std::string_view field =
            spec.substr(start, colon == std::string_view::npos ? spec.npos : colon - start);
        // After the last field, start moves one past size() to end the loop. A trailing colon
        // leaves start equal to size(), so an empty field is still read and rejected.
        start = colon == std::string_view::npos ? spec.size() + 1 : colon + 1;
        if (part == 0) {
            if (field == "*") {
                rule.protocolId = 0;
                continue;
            }
            const auto id = ReadInt(field);
            if (!id || *id < 201 || *id > 225)
                return fail("the id must be 201..225 or *");
            rule.protocolId = *id;
            continue;
        }
        const size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            return fail("expected key=value");
        const std::string_view key = field.substr(0, equals);
        const auto value = ReadInt(field.substr(equals + 1));
        if (!value)
            return fail("the value must be a number");
        if (key == "count") {
            if (*value < 1)
                return fail("count must be at least 1");
            rule.remaining = *value;
            continue;
        }
        if (key == "for") {
            if (*value < 1)
                return fail("for takes milliseconds, at least 1");
            rule.forMs = *value;
            continue;
        }
        // Any key reaching this point is treated as the fault kind, so a second one is refused
        // before its name is checked.
        if (haveKind)
            return fail("only one of code, refuse, drop, rekey");
        haveKind = true;
        rule.value = *value;
        if (key == "code") {
            rule.kind = FaultRule::Kind::Code;
        } else if (key == "refuse") {
            if (*value < 400 || *value > 599)
                return fail("refuse takes an HTTP error status");
            rule.kind = FaultRule::Kind::Refuse;
        } else if (key == "drop") {
            if (*value < 0)
                return fail("drop takes a byte count");
            rule.kind = FaultRule::Kind::Drop;
        } else if (key == "rekey") {
            rule.kind = FaultRule::Kind::Rekey;
        } else {
            return fail("unknown key");
        }
    }
    if (!haveKind)
        return fail("missing code, refuse, drop or rekey");
    return rule;
}

void FaultInjector::Add(const FaultRule& rule)
{
    std::scoped_lock lock(mutex_);
    rules_.push_back(rule);
    // The deadline is set on the stored copy and runs from this call, not from when the spec was
    // parsed.
    if (rule.forMs > 0)
        rules_.back().until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.forMs);
}

// Callers must already hold mutex_, which is not recursive, so it can't be locked again here.
// Counted rules have forMs 0 and never expire.
void FaultInjector::DropExpired() const
{
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(rules_, [now](const FaultRule& rule) { return rule.forMs > 0 && rule.until <= now; });
}

void FaultInjector::Clear()
{
    std::scoped_lock lock(mutex_);
    rules_.clear();
    blockDelayMs_ = 0;
    holdFrom_ = -1;
    // Wakes held requests, which recheck holdFrom_ once this lock is released.
    holdLifted_.notify_all();
}

std::optional<FaultRule> FaultInjector::Take(int protocolId)
{
    std::scoped_lock lock(mutex_);
    DropExpired();
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->protocolId != 0 && it->protocolId != protocolId)
            continue;
        FaultRule taken = *it;
        // Timed rules stay until they expire, hiding later rules for the same id meanwhile. With
        // count=2, the first take leaves remaining at 1 and the second reaches 0 and erases the
        // rule; the caller gets a copy made beforehand.
        if (it->forMs == 0 && --it->remaining <= 0)
            rules_.erase(it);
        return taken;
    }
    return std::nullopt;
}

bool FaultInjector::Empty() const
{
    std::scoped_lock lock(mutex_);
    DropExpired();
    return rules_.empty();
}

void FaultInjector::SetBlockDelayMs(int ms)
{
    std::scoped_lock lock(mutex_);
    blockDelayMs_ = ms < 0 ? 0 : ms;
}

int FaultInjector::BlockDelayMs() const
{
    std::scoped_lock lock(mutex_);
    return blockDelayMs_;
}

void FaultInjector::SetListBlockDelayMs(int ms)
{
    std::scoped_lock lock(mutex_);
    listBlockDelayMs_ = ms < 0 ? 0 : ms;
}

int FaultInjector::ListBlockDelayMs() const
{
    std::scoped_lock lock(mutex_);
    return listBlockDelayMs_;
}

void FaultInjector::HoldDownloadBlocksFrom(int index)
{
    std::scoped_lock lock(mutex_);
    holdFrom_ = index < 0 ? -1 : index;
    // Moving the hold can also free waiters: going from 3 to 6 releases block 4 but keeps block 6
    // waiting.
    holdLifted_.notify_all();
}

void FaultInjector::WaitWhileHeld(std::string_view blockIndex)
{
    std::unique_lock lock(mutex_);
    if (holdFrom_ < 0)
        return;
    // Text that doesn't start with a number leaves -1, which is below any active hold, so such a
    // request isn't delayed.
    int64_t index = -1;
    std::from_chars(blockIndex.data(), blockIndex.data() + blockIndex.size(), index);
    // The wait releases mutex_ while asleep, so other threads can still change the hold. After a
    // minute it returns even if the block is still held.
    holdLifted_.wait_for(lock, std::chrono::minutes(1),
                         [&] { return holdFrom_ < 0 || index < holdFrom_; });
}

void FaultInjector::NoteDownloadBlocks(bool on)
{
    std::scoped_lock lock(mutex_);
    // Switching this off stops new entries but keeps those already noted.
    noteAsked_ = on;
}

void FaultInjector::NoteDownloadBlock(std::string_view path, std::string_view blockIndex)
{
    int64_t index = -1;
    std::from_chars(blockIndex.data(), blockIndex.data() + blockIndex.size(), index);
    std::scoped_lock lock(mutex_);
    if (noteAsked_)
        asked_.emplace_back(std::string(path), index);
}

std::vector<std::pair<std::string, int64_t>> FaultInjector::TakeDownloadBlocksAsked()
{
    std::scoped_lock lock(mutex_);
    // Hands over the log and leaves it empty under the same lock, so each entry is returned once.
    return std::exchange(asked_, {});
}

} // namespace testserver
