#include "server/upload_ahead.h"

#include <algorithm>
#include <utility>

#include "server/payload_transform.h"

namespace
{

// Bodies taken beyond the current one: one batch of side-by-side streams.
constexpr std::size_t kBatch = BlowfishCbc::kMaxStreams;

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
    return true;
}

void UploadAhead::Advance(std::size_t budget)
{
    const BlowfishCbc& cipher = ThreadBlowfishCbc(m_key);
    while (budget > 0) {
        std::array<Entry*, kBatch> lanes{};
        std::size_t count = 0;
        std::size_t step = budget;
        for (Entry& entry : m_entries) {
            if (!entry.framed || entry.Ready() || count == kBatch)
                continue;
            lanes[count++] = &entry;
            step = std::min(step, entry.body.size() / BlowfishCbc::kBlockLength - entry.done);
        }
        if (count == 0)
            return;
        std::array<BlowfishCbc::Stream, kBatch> streams;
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
    if (!current.Ready())
        Advance(SIZE_MAX); // its batch with it: the streams run side by side anyway
    return &current.body;
}

void UploadAhead::WorkAhead()
{
    if (m_entries.empty())
        return;
    const bool readyAhead = std::any_of(m_entries.begin() + 1, m_entries.end(),
                                        [](const Entry& e) { return e.Ready(); });
    const bool unfinished = std::any_of(m_entries.begin() + 1, m_entries.end(), [](const Entry& e) {
        return e.framed && !e.Ready();
    });
    // A block retried several times does not pile up more than one batch behind it.
    if (!unfinished && !m_exhausted && Ahead() < kBatch) {
        // A new batch, framed now and enciphered a quarter in each wait from here on.
        std::size_t longest = 0;
        for (std::size_t taken = 0; taken < kBatch; ++taken) {
            const int32_t next = m_selector();
            if (next < 0) {
                m_exhausted = true;
                break;
            }
            m_entries.push_back(Entry{});
            m_entries.back().index = next;
            if (Frame(m_entries.back()))
                longest = std::max(longest, m_entries.back().body.size());
        }
        m_slice = (longest / BlowfishCbc::kBlockLength + kBatch - 1) / kBatch;
    }
    // With nothing ready behind the current block, the next send would wait for the batch:
    // it is finished now, while the server has the current block.
    Advance(readyAhead ? m_slice : SIZE_MAX);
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
