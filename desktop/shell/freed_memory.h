#pragma once

namespace velmo::desktop
{

// Hands the heap's free pages back to the system, after a page let its large lists go: the
// program rests in the tray for hours at the size it had then.
void GiveFreedMemoryBack();

} // namespace velmo::desktop
