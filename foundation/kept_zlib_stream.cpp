/*
 * Keeps one zlib stream per object: the first Fresh initialises it, later calls only reset it, and
 * the destructor frees it if it was initialised. The pointer leads into the object, so each Fresh
 * ends the previous use.
 */
#include "foundation/kept_zlib_stream.h"

KeptDeflateStream::KeptDeflateStream(int level, int windowBits, int memLevel)
    : m_level(level), m_windowBits(windowBits), m_memLevel(memLevel)
{
}

KeptDeflateStream::~KeptDeflateStream()
{
    if (m_ready)
        deflateEnd(&m_stream);
}

z_stream* KeptDeflateStream::Fresh()
{
    if (!m_ready) {
        m_ready = deflateInit2(&m_stream, m_level, Z_DEFLATED, m_windowBits, m_memLevel,
                               Z_DEFAULT_STRATEGY) == Z_OK;
        // A failed setup leaves m_ready false, so the next call tries again.
        return m_ready ? &m_stream : nullptr;
    }
    return deflateReset(&m_stream) == Z_OK ? &m_stream : nullptr;
}

KeptInflateStream::KeptInflateStream(int windowBits) : m_windowBits(windowBits)
{
}

KeptInflateStream::~KeptInflateStream()
{
    if (m_ready)
        inflateEnd(&m_stream);
}

z_stream* KeptInflateStream::Fresh()
{
    if (!m_ready) {
        m_ready = inflateInit2(&m_stream, m_windowBits) == Z_OK;
        return m_ready ? &m_stream : nullptr;
    }
    return inflateReset(&m_stream) == Z_OK ? &m_stream : nullptr;
}
