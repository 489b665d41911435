// Whether a downloaded program may be started as root: only a file that nobody
// but root can have changed, and that is a real executable.
#pragma once

#include <string>

namespace vk {

// True when path is a regular file (not a link), owned by root, not writable
// by group or others, and described by the file-type tool as an ELF executable
// with a "BuildID".
// Otherwise false with the reason in why.
bool is_trusted_executable(const std::string& path, std::string& why);

}  // namespace vk
