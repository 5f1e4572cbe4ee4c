#pragma once

#include <string>

// Renders the view kit's sample window to a PNG at path and says where;
// returns the process exit code.
int RunKitDemo(const std::string& path);
