// Restore lists as the desktop program may send them: the check never reads outside the bytes.
#include <cstddef>
#include <cstdint>

#include "service/restore_list_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckRestoreList(data, size);
    return 0;
}
