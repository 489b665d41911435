// The upgrade tool's check of a program it is about to start as root (the
// downloaded cipher tool): only a file that nobody but root can have changed,
// and that is a real executable. The check and the start use one open
// descriptor, so what starts is the file that was checked. Calls nothing of
// the tool's own.
#pragma once

#include <string>
#include <string_view>

// True when a line of the file-type tool's brief description (file -b) names
// an ELF executable with a build id; a description of another kind that merely
// holds the word (a gzip file's stored name, say) does not count.
bool describes_elf_with_build_id(std::string_view description);

// The file-type tool's verdict on the open regular file fd (read from its
// start; the descriptor's offset is put back to 0). False with the reason in why.
bool is_elf_with_build_id(int fd, std::string& why);

// Opens path for starting it (start with vk::RunOptions::exec_fd). The directory
// that holds it must be owned by root and not writable by group or others;
// the file a regular file (not a link), owned by root, not writable by group
// or others, and an ELF executable with a build id. Returns the descriptor
// (close-on-exec), or -1 with the reason in why.
int open_trusted_executable(const std::string& path, std::string& why);
