/*
 * Creates files that must not exist yet and vets those that do, calling POSIX directly to control
 * flags and mode. The key writer is the general writer with mode 0600. Failures leave as
 * std::runtime_error with the path in the text.
 */
#include "KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvn::tools {

void WriteNewFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) throw std::runtime_error(path + " exists already; it is not overwritten");
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(e));
  }
  // The mode asked for, whatever the umask made of it.
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  // write may take only part of the data, so each pass resumes at done: of 100 bytes, a first
  // write of 60 leaves 40.
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // Taken before close and unlink can change errno.
  int e = errno;
  // close stands first so that the descriptor is released even when ok is already false.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(e));
  }
}

void WriteNewKeyFile(const std::string& path, std::string_view data) { WriteNewFile(path, data, 0600); }

bool KeyFileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void CheckExistingKeyFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) throw std::runtime_error(path + " is a symbolic link; a key file must be a plain file");
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a plain file");
  // 0640 & 077 is 040 and is refused; 0600 gives 0 and passes.
  if (st.st_mode & 077) throw std::runtime_error(OpenToOthersFault(path, st.st_mode));
}

}  // namespace qvn::tools
