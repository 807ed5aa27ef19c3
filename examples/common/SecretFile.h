// Secrets for the tools come from files rather than the command line (where every user of the
// machine can read them).
//
// A secret file passes the checks a key file passes (KeyFile.h): a plain file that neither group
// nor others can read or write. A symbolic link is followed (secret stores mount their files that
// way); what is checked is the file it leads to, as opened.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "KeyFile.h"

namespace qvn::tools {

// The whole file (at most 1 MiB) after the checks above. Gives an error text ("cannot read
// FILE: ...", "FILE can be read or written by others ...", "FILE is too large"), empty on success.
inline std::string ReadSecretText(const std::string& aFileName, std::string& aText) {
  const int fd = ::open(aFileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "cannot read " + aFileName + ": " + std::strerror(errno);
  struct stat st;
  std::string error;
  if (::fstat(fd, &st) != 0) error = "cannot read " + aFileName + ": " + std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) error = aFileName + " is not a plain file";
  else if (st.st_mode & 077) error = OpenToOthersFault(aFileName, st.st_mode);
  constexpr size_t kLimit = 1 << 20;
  std::string text;
  char buf[4096];
  while (error.empty()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = "cannot read " + aFileName + ": " + std::strerror(errno);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kLimit) error = aFileName + " is too large for a secret file";
  }
  ::close(fd);
  if (!error.empty()) return error;
  aText = std::move(text);
  return {};
}

// The first line, without surrounding blanks. Gives an error text as ReadSecretText does, or
// "FILE holds no secret"; empty on success.
inline std::string ReadSecretFile(const std::string& aFileName, std::string& aSecret) {
  std::string text;
  if (std::string error = ReadSecretText(aFileName, text); !error.empty()) return error;
  const std::string line = text.substr(0, text.find('\n'));
  const size_t b = line.find_first_not_of(" \t\r");
  const size_t e = line.find_last_not_of(" \t\r");
  aSecret = b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
  if (aSecret.empty()) return aFileName + " holds no secret";
  return {};
}

}  // namespace qvn::tools
