#pragma once

#include <string>
#include <string_view>

namespace testing_support {

// The checkout's root followed by `relative` (which starts with '/'): where
// the tests find the Python peers, fixtures and resources. The root is
// compiled into one file only, so that the other test and bench sources do
// not depend on where the checkout lies and compile the same in any clone.
//
// Threads: any. Pure function.
std::string SourcePath(std::string_view relative);

}  // namespace testing_support
