#pragma once

// Test seam: the stores name the points between the steps of their multi-step writes, so a test
// can end the process exactly there, as a power cut or kill -9 would. No hook is set in the
// service, and then a step costs one atomic load.

// A new table file is about to be made.
inline constexpr char kStepTableFileCreating[] = "table file: creating";
// A batch of resume items is on disk, the block that counts them not yet.
inline constexpr char kStepResumeItemsFlushed[] = "resume items: flushed, not counted";
// A resume item has reached one of its two stores (resume file and registry) but not the other.
inline constexpr char kStepResumeItemHalfWritten[] = "resume item: one store written";

using WriteStepHook = void (*)(const char* step);

void SetWriteStepHook(WriteStepHook hook);
void WriteStep(const char* step);
