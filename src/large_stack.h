// Deep scenes: the library's readers, the report's walk and the freeing of
// a scene recurse once per level of nesting, so the import and everything
// that reads the scene run on a thread with a large stack.
#pragma once

#include <functional>

// Runs `work` to its end on a thread whose stack reserves 1 GiB of address
// space, touched only as deep as the work goes, and rethrows what it threw.
// Where no such thread can be had (an address space limit), runs `work` on
// the calling thread.
void RunOnLargeStack(const std::function<void()>& work);
