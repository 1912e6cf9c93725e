#include "server/upload_ahead.h"

#include <algorithm>
#include <utility>

#include "server/payload_transform.h"

namespace
{

// Bodies taken beyond the current one: one for each of the side-by-side streams. Each wait
// takes one more and enciphers an eighth of a body in each stream, so every wait costs about
// one block's reading and enciphering, and a body taken is ready by its turn.
constexpr std::size_t kAhead = BlowfishCbc::kMaxStreams;
// Bodies taken in one wait: more than the one sent, so that the look-ahead fills up.
constexpr std::size_t kTakenPerWait = 2;

} // namespace

UploadAhead::UploadAhead(std::array<std::uint8_t, 16> key, Framer framer, Selector selector)
    : m_key(key), m_framer(std::move(framer)), m_selector(std::move(selector))
{
}

bool UploadAhead::Frame(Entry& entry)
{
    entry.done = 0;
    entry.framed = m_framer(entry.index, entry.body) &&
                   Util_EncryptedPayloadLength(entry.body.size()).has_value();
    if (!entry.framed) {
        entry.body.clear();
        return false;
    }
    // Zero padding to whole blocks, as Util_EncryptPayload pads.
    entry.body.resize(*Util_EncryptedPayloadLength(entry.body.size()), 0);
    entry.stream = BlowfishCbc::StreamFrom(PayloadIv(), entry.body.data(), entry.body.data());
    m_slice = std::max(m_slice, (entry.Blocks() + kAhead - 1) / kAhead);
    return true;
}

void UploadAhead::Advance(std::size_t budget)
{
    const BlowfishCbc& cipher = ThreadBlowfishCbc(m_key);
    while (budget > 0) {
        std::array<Entry*, BlowfishCbc::kMaxStreams> lanes{};
        std::size_t count = 0;
        std::size_t step = budget;
        for (Entry& entry : m_entries) {
            if (!entry.framed || entry.Ready() || count == lanes.size())
                continue;
            lanes[count++] = &entry;
            step = std::min(step, entry.Blocks() - entry.done);
        }
        if (count == 0)
            return;
        std::array<BlowfishCbc::Stream, BlowfishCbc::kMaxStreams> streams;
        for (std::size_t i = 0; i < count; ++i)
            streams[i] = lanes[i]->stream;
        cipher.Encipher(std::span<BlowfishCbc::Stream>(streams.data(), count), step);
        for (std::size_t i = 0; i < count; ++i) {
            lanes[i]->stream = streams[i];
            lanes[i]->done += step;
        }
        budget -= step;
    }
}

const std::vector<std::uint8_t>* UploadAhead::Body(int32_t index)
{
    if (m_entries.empty() || m_entries.front().index != index) {
        // Not the block taken last: whatever was taken ahead no longer follows it.
        m_entries.clear();
        m_exhausted = false;
        m_entries.push_back(Entry{});
        m_entries.front().index = index;
    }
    Entry& current = m_entries.front();
    // A block that could not be read ahead is tried again now, as if it had not been tried.
    if (!current.framed && !Frame(current))
        return nullptr;
    Finish(current);
    return &current.body;
}

void UploadAhead::Finish(const Entry& entry)
{
    // The streams behind it go on side by side as far: the lanes run anyway.
    if (entry.framed && !entry.Ready())
        Advance(entry.Blocks() - entry.done);
}

void UploadAhead::WorkAhead()
{
    if (m_entries.empty())
        return;
    // Bounded however often a block is sent again.
    for (std::size_t taken = 0; taken < kTakenPerWait && !m_exhausted && Ahead() < kAhead;
         ++taken) {
        const int32_t next = m_selector();
        if (next < 0) {
            m_exhausted = true;
            break;
        }
        m_entries.push_back(Entry{});
        m_entries.back().index = next;
        Frame(m_entries.back());
    }
    Advance(m_slice);
    // The next send must not wait for its body: it is finished now, while the server has the
    // current block (only while the look-ahead fills up, or after a block was sent again).
    if (m_entries.size() > 1)
        Finish(m_entries[1]);
}

int32_t UploadAhead::Next()
{
    if (!m_entries.empty())
        m_entries.pop_front();
    if (!m_entries.empty())
        return m_entries.front().index;
    if (m_exhausted)
        return -1;
    const int32_t next = m_selector();
    m_exhausted = next < 0;
    return next;
}
