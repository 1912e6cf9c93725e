/*
 * Asks glibc to trim its heap; without glibc does nothing.
 */
#include "desktop/shell/freed_memory.h"

#include <malloc.h>

namespace velmo::desktop
{

void GiveFreedMemoryBack()
{
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

} // namespace velmo::desktop
