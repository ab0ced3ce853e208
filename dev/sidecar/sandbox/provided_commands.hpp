// The commands a VM's sandbox provides: the programs on its PATH, which are
// this machine's, bound read-only.
#pragma once

#include <string>
#include <vector>

namespace korvane::devsidecar {

// Sorted, without repeats.
std::vector<std::string> sandbox_commands();

}  // namespace korvane::devsidecar
