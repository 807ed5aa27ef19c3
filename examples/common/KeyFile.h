// Private-key files of the tools. A key is written only into a file made for it: created with
// O_CREAT | O_EXCL | O_NOFOLLOW and mode 0600, so an existing file (or a symbolic link planted
// where the key goes) is never written through. A key file that is already there is used only
// when it is a regular file, not a link, that neither group nor others can read.
//
// Every tool that writes or reuses a key goes through these two routines.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>

namespace qvn::tools {

// Creates path (0600) and writes data into it. Raises std::runtime_error naming the file when it
// exists already (whatever it is) or cannot be written; a partly written file is removed.
void WriteNewKeyFile(const std::string& path, std::string_view data);

// Whether a key file exists at path (a symbolic link counts, even a dangling one).
bool KeyFileExists(const std::string& path);

// Raises std::runtime_error naming the file and the fault when the existing key file at path is
// a symbolic link, not a regular file, or readable or writable by group or others.
void CheckExistingKeyFile(const std::string& path);

// The text for a file that group or others may read or write: "FILE can be read or written by
// others (mode 644); make it 600 (chmod 600 FILE)".
inline std::string OpenToOthersFault(const std::string& path, unsigned mode) {
  return path + " can be read or written by others (mode " + std::to_string((mode >> 6) & 7) +
         std::to_string((mode >> 3) & 7) + std::to_string(mode & 7) + "); make it 600 (chmod 600 " + path + ")";
}

// Creates path with mode (O_CREAT | O_EXCL | O_NOFOLLOW) and writes data: for the public files
// that go with a key (certificates). Raises std::runtime_error as WriteNewKeyFile does.
void WriteNewFile(const std::string& path, std::string_view data, unsigned mode);

}  // namespace qvn::tools
