#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "foundation/blowfish_cbc.h"

// The request bodies of an upload's next blocks, read and enciphered on the task's thread
// while the blocks before them are with the server, so the client's work and the server's
// overlap. Blocks are taken in the order the selector names them, which is the order they are
// first sent in; nothing prepared here has been sent, so a stop simply drops it.
//
// Enciphering one CBC stream is serial, but the bodies of separate requests are separate
// streams: up to eight bodies are taken ahead, one more in each wait, and each wait enciphers
// an eighth of a body in every one of them side by side, so each is ready by its turn and no
// wait does much more than one block's work.
class UploadAhead
{
  public:
    // One block's plain request body; false when the block cannot be read or framed.
    using Framer = std::function<bool(int32_t index, std::vector<std::uint8_t>& body)>;
    // The next block to send, or -1 when none is left.
    using Selector = std::function<int32_t()>;

    UploadAhead(std::array<std::uint8_t, 16> key, Framer framer, Selector selector);

    // The block to send next (-1 once the selector names none): its index, which stays the
    // next one until Take.
    int32_t Peek();
    // The next block's cipher text (Util_EncryptPayload's bytes), which leaves the look-ahead:
    // what was prepared for it, or made now. Null when none is left (index -1) or it cannot
    // be read or framed (index set; it stays the next block, read again at the next Take).
    // Valid until the next Take or Again.
    const std::vector<std::uint8_t>* Take(int32_t& index);
    // The cipher text of a block taken before that goes again, made now beside the
    // look-ahead. Null when it cannot be read or framed. Valid until the next Take or Again.
    const std::vector<std::uint8_t>* Again(int32_t index);
    // While blocks are with the server: the bodies of the blocks after them.
    void WorkAhead();
    // Blocks taken from the selector and not yet taken from here.
    std::size_t Ahead() const { return m_entries.size(); }

  private:
    struct Entry {
        int32_t index = -1;
        bool framed = false;
        std::vector<std::uint8_t> body; // plain, zero-padded, enciphered where it lies
        std::size_t done = 0;           // cipher blocks made
        BlowfishCbc::Stream stream;
        std::size_t Blocks() const { return body.size() / BlowfishCbc::kBlockLength; }
        bool Ready() const { return framed && done == Blocks(); }
    };

    bool Frame(Entry& entry);
    // Enciphers up to `budget` blocks of each unfinished entry, side by side.
    void Advance(std::size_t budget);
    // Enciphers the entry to its end, the entries beside it as far.
    void Finish(const Entry& entry);
    // Enciphers an entry apart from the look-ahead.
    void FinishAlone(Entry& entry);

    const std::array<std::uint8_t, 16> m_key;
    Framer m_framer;
    Selector m_selector;
    std::deque<Entry> m_entries; // the next block first, then the blocks taken after it
    Entry m_taken;               // the body handed out last
    bool m_exhausted = false;    // the selector named no block further
    std::size_t m_slice = 0;     // blocks of each stream enciphered per wait: an eighth of a body
};
