// Secret settings (database password, image passphrase): one small root-only
// file, its first line the value. Errors name the file, never its content.
#pragma once

#include <string>

#include "vk_raii.hpp"

namespace vk {

// The setting file: the file named by env_var when that variable is set and
// not empty, else default_path.
std::string secret_path(const char* default_path, const char* env_var);

// Reads the first line (trailing CR/LF removed) of the setting file into out.
// The file must be a regular file owned by root or by the caller, with no
// access for group or others, and the value must not be empty. On failure
// returns -1, leaves out empty and puts in err a one-line message naming the
// setting (what) and the file.
int read_secret(const char* what, const char* default_path, const char* env_var, std::string& out,
                std::string& err);

// The same checks on a setting file that is a whole secret document (a key,
// say): opens it and hands the checked descriptor over, so that the content
// can go straight to the program that needs it and is never copied here.
// 0, or -1 with fd closed and the same kind of message in err.
int open_secret(const char* what, const char* default_path, const char* env_var, UniqueFd& fd,
                std::string& err);

// Overwrites the string's bytes before releasing it.
void wipe_secret(std::string& s);

} // namespace vk
