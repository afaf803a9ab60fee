// The summary of one model's record (--format summary): a screen for a
// person to read, made of the record --format json prints.
#pragma once

#include <string>

#include "record/record.h"

// The summary of `record`: its counts, its world box and size, its units
// and up axis, its texture memory, every warning under its severity, and
// the verdict line last. Text from the model is shown as a terminal may
// show it (TerminalText); a record of any shape gives a summary of what it
// holds, never an exception.
std::string SummaryText(const Json& record);

// The verdict line's words (without "verdict: " and the line end): for a
// record whose status is ok, "no problems found" or the counts of errors
// and warnings ("2 errors, 1 warning"); for any other, "not imported
// (STATUS)" and those counts. A warning of count N counts N times;
// warnings of severity info are not problems and are left out.
std::string VerdictOf(const Json& record);
