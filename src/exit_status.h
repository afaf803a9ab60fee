// The exit statuses every command shares.
#pragma once

// A usage error (unknown option, bad value, no model), or an output the run
// may not write.
constexpr int kExitUsage = 2;
