#pragma once

#include <cstdint>

// One restore point of a machine.
struct CDBTimeStampInfo {
    // Id, time stamp and status to 0; the file number and size stay.
    void Reset()
    {
        m_dwTimeStampID = 0;
        m_ullTimeStamp = 0;
        m_dwStatus = 0;
    }

    uint32_t m_dwTimeStampID = 0;
    uint64_t m_ullTimeStamp = 0;
    uint32_t m_dwFileNumber = 0;
    uint64_t m_ullFileSize = 0;
    uint32_t m_dwStatus = 0;
};
