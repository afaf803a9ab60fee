// Where a merge is written: a temporary file beside -o, or a spool held
// until the merge is known to be whole.
#pragma once

#include <cstdio>
#include <string>

#include "paths.h"

// Where the merge goes: a temporary file beside `path` (-o), renamed onto
// it when whole; `out` when `path` is empty, or, when what is expected may
// refuse it (`spooled`), a spill copied there once it is whole. Null with
// the line that says why appended to `said`.
FILE* OpenMergeOutput(const std::string& path, FILE* out, bool spooled, TemporaryFile& temporary, std::string& said);
// Copies the spooled merge to `out`; the first error, 0 when it went whole.
int CopySpool(FILE* spool, FILE* out);
