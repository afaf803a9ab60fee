// Memory on transparent huge pages for everything the run allocates.
#pragma once

// Set to "0", this environment variable turns huge pages off, as does the
// --no-huge-pages option.
constexpr const char* kHugePagesVariable = "MODEL_INSPECT_HUGE_PAGES";

// glibc's malloc reads its glibc.malloc.hugetlb tunable only when a process
// starts, so the tool starts itself again, once, with the tunable added to
// GLIBC_TUNABLES: same arguments, descriptors and environment otherwise.
// Returns without doing so where huge pages cannot help or must not be
// used: turned off, set by the user already, a second start, a kernel
// without transparent huge pages, an address space limit, valgrind or a
// sanitizer's allocator, or an exec that fails.
void StartOnHugePages(char** argv);

// Whether this process's malloc was started on huge pages.
bool OnHugePages();
