#include "server/upload_ahead.h"

#include <algorithm>
#include <span>
#include <utility>

#include "server/payload_transform.h"

namespace
{

// Bodies taken ahead of the next send: one for each of the side-by-side streams. Each wait
// takes one more and enciphers an eighth of a body in each stream, so every wait costs about
// one block's reading and enciphering, and a body taken is ready by its turn.
constexpr std::size_t kAhead = BlowfishCbc::kMaxStreams;
// Bodies taken in one wait: more than the one sent after it, so that the look-ahead fills up.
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

int32_t UploadAhead::Peek()
{
    if (m_entries.empty() && !m_exhausted) {
        const int32_t next = m_selector();
        if (next < 0) {
            m_exhausted = true;
            return -1;
        }
        m_entries.push_back(Entry{});
        m_entries.back().index = next;
    }
    return m_entries.empty() ? -1 : m_entries.front().index;
}

const std::vector<std::uint8_t>* UploadAhead::Take(int32_t& index)
{
    index = Peek();
    if (index < 0)
        return nullptr;
    Entry& next = m_entries.front();
    // A block that could not be read ahead is tried again now, as if it had not been tried.
    if (!next.framed && !Frame(next))
        return nullptr;
    Finish(next);
    std::swap(m_taken, next);
    m_entries.pop_front();
    return &m_taken.body;
}

const std::vector<std::uint8_t>* UploadAhead::Again(int32_t index)
{
    m_taken.index = index;
    if (!Frame(m_taken))
        return nullptr;
    FinishAlone(m_taken);
    return &m_taken.body;
}

void UploadAhead::Finish(const Entry& entry)
{
    // The streams behind it go on side by side as far: the lanes run anyway.
    if (entry.framed && !entry.Ready())
        Advance(entry.Blocks() - entry.done);
}

void UploadAhead::FinishAlone(Entry& entry)
{
    BlowfishCbc::Stream stream = entry.stream;
    ThreadBlowfishCbc(m_key).Encipher(std::span<BlowfishCbc::Stream>(&stream, 1),
                                      entry.Blocks() - entry.done);
    entry.stream = stream;
    entry.done = entry.Blocks();
}

void UploadAhead::WorkAhead()
{
    // Bounded however often blocks are sent again.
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
    // blocks before it (only while the look-ahead fills up, or after blocks were sent again).
    if (!m_entries.empty())
        Finish(m_entries.front());
}
