// Memory on transparent huge pages for everything the run allocates.
#pragma once

// Set to 0, no, false or off (in any case), this environment variable turns
// huge pages off, as does the --no-huge-pages option.
constexpr const char* kHugePagesVariable = "MODEL_INSPECT_HUGE_PAGES";

// Whether the run should start on huge pages: not turned off (by the
// variable, or by --no-huge-pages among the arguments before "--"), not
// already set either way in GLIBC_TUNABLES, and where they can help: a
// kernel with transparent huge pages, no address space limit, neither
// valgrind nor a sanitizer's allocator.
bool WantHugePages(int argc, char** argv);

// Adds glibc.malloc.hugetlb=1 to GLIBC_TUNABLES, for a program started
// after it: glibc's malloc reads its tunables only when a process starts.
void AddHugePagesTunable();

// Whether this process's malloc was started on huge pages.
bool OnHugePages();
