#pragma once

#include <zlib.h>

// A zlib stream set up once and reset for every use. A deflate stream set up afresh takes about
// 260 KB, mostly in pieces the allocator hands back to the system and then faults in again,
// which costs more than compressing a short message or a small file itself. Kept per thread.
class KeptDeflateStream
{
  public:
    KeptDeflateStream(int level, int windowBits, int memLevel);
    ~KeptDeflateStream();
    KeptDeflateStream(const KeptDeflateStream&) = delete;
    KeptDeflateStream& operator=(const KeptDeflateStream&) = delete;

    // The stream ready for new input, or null when zlib could not set it up.
    z_stream* Fresh();

  private:
    z_stream m_stream{};
    bool m_ready = false;
    int m_level;
    int m_windowBits;
    int m_memLevel;
};

class KeptInflateStream
{
  public:
    explicit KeptInflateStream(int windowBits);
    ~KeptInflateStream();
    KeptInflateStream(const KeptInflateStream&) = delete;
    KeptInflateStream& operator=(const KeptInflateStream&) = delete;

    // The stream ready for new input, or null when zlib could not set it up.
    z_stream* Fresh();

  private:
    z_stream m_stream{};
    bool m_ready = false;
    int m_windowBits;
};
