// Signature checks of the upgrade tool. They are on only while the
// verification-key setting file exists; then an image or a downloaded file
// passes only with a good detached signature "<file>.sig" by one of its keys.
#pragma once

#include <sys/stat.h>

#include <string>

#include "vk_raii.hpp"

// Checks "<data_path>.sig" over the data of fd, the open file the caller goes
// on to read (its offset is back at the start afterwards); the signature must
// name data_path's base name ("velkor-3.0.0.img", "image.qx", "sealkit.sbin"). True when the
// checks are off or the signature is good; false after a message on standard
// error, under the caller's name fn, that says which failure (or why the key
// file is unfit). sig, when given, receives the signature checked (empty when
// the checks are off).
bool signature_ok(const char* fn, int fd, const std::string& data_path, std::string* sig);

// False, after a message under fn, when the verification-key setting asks
// for checks that cannot be made (a missing or unfit file); the keys are read
// once a run and kept for signature_ok.
bool signature_keys_fit(const char* fn);

// True while the verification-key setting file exists: then every check is required.
bool signatures_required();

// Stores sig as "<image_path>.sig", replaced atomically; an empty sig (checks
// off) removes a signature left there from before instead. 0 or -1.
int store_signature(const std::string& image_path, const std::string& sig);
