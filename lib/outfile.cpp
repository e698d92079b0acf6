// outfile.cpp: OutputFile, on the system's file descriptors where there are
// some, else on a standard file buffer opened with truncation.
#include "outfile.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <streambuf>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#define KESTREL_FILE_DESCRIPTORS 1
#endif

namespace kestrel {

#ifdef KESTREL_FILE_DESCRIPTORS

namespace {

constexpr int kLinkHops = 40;               // symbolic links followed before giving up, as the system does
constexpr int kNameTries = 100;             // temporary names tried before giving up
constexpr std::size_t kNameKept = 200;      // bytes of the target's name kept in the temporary name
constexpr char kNameLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kRandomLetters = 6;           // letters that end the temporary name

// The file path names, symbolic links followed, in target; exists tells
// whether it is there, status its status then. False (errno set) when the
// path cannot be followed.
bool followLinks(const std::string& path, std::string& target, bool& exists, struct stat& status) {
  target = path;
  for (int hop = 0; hop <= kLinkHops; ++hop) {
    if (::lstat(target.c_str(), &status) != 0) {
      if (errno != ENOENT) return false;
      exists = false;
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      exists = true;
      return true;
    }
    std::string named(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 0) + 256, '\0');
    ssize_t length;
    while ((length = ::readlink(target.c_str(), &named[0], named.size())) >= 0 &&
           static_cast<std::size_t>(length) == named.size())
      named.resize(2 * named.size());
    if (length < 0) return false;
    if (length == 0) {
      errno = ENOENT;
      return false;
    }
    named.resize(static_cast<std::size_t>(length));
    const std::size_t slash = target.rfind('/');
    target = named.front() == '/' || slash == std::string::npos ? named : target.substr(0, slash + 1) + named;
  }
  errno = ELOOP;
  return false;
}

}  // namespace

// A stream buffer that writes to a file descriptor, kOutputPiece bytes at a
// time: a temporary file put in place by finish(), or a device written in
// place.
class OutputFile::Buffer : public std::streambuf {
public:
  explicit Buffer(const std::string& path) : _piece(std::make_unique<char[]>(kOutputPiece)) {
    setp(_piece.get(), _piece.get() + kOutputPiece);
    bool exists = false;
    struct stat status;
    if (!followLinks(path, _target, exists, status)) return;
    if (exists && !S_ISREG(status.st_mode)) {
      _fd = ::open(_target.c_str(), O_WRONLY | O_CLOEXEC);
      return;
    }
    if (exists) {
      _mode = status.st_mode & 07777;
      _keepMode = true;
    }
    const std::size_t slash = _target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : _target.substr(0, slash + 1);
    const std::string name = _target.substr(folder.size());
    if (name.empty()) {
      errno = EISDIR;
      return;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(
        static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 20) ^
        reinterpret_cast<std::uintptr_t>(this)));
    std::uniform_int_distribution<std::size_t> letter(0, sizeof kNameLetters - 2);
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
      std::string temporary = folder + "." + name.substr(0, kNameKept) + ".";
      for (int k = 0; k < kRandomLetters; ++k) temporary += kNameLetters[letter(random)];
      _fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (_fd >= 0) {
        _temporary = temporary;
        return;
      }
      if (errno != EEXIST) return;
    }
  }
  ~Buffer() override { finish(false); }

  bool isOpen() const { return _fd >= 0; }

  // Writes what is held and closes; when keep and all went well, puts the
  // temporary file in place (with the replaced file's permission bits).
  // Otherwise removes it. False when anything failed or keep is false.
  bool finish(bool keep) {
    if (_fd < 0) return false;
    bool written = keep && drain() && !_failed;
    if (written && _keepMode && !_temporary.empty() && ::fchmod(_fd, _mode) != 0) written = false;
    if (::close(_fd) != 0) written = false;
    _fd = -1;
    if (!_temporary.empty()) {
      if (written && ::rename(_temporary.c_str(), _target.c_str()) != 0) written = false;
      if (!written) ::unlink(_temporary.c_str());
      _temporary.clear();
    }
    return written;
  }

protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // Small pieces are gathered; a large one goes to the file at once, after
  // what is held.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const std::size_t size = static_cast<std::size_t>(n);
    if (size < kOutputPiece / 4 && size <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), s, size);
      pbump(static_cast<int>(size));
      return n;
    }
    if (!drain()) return 0;
    if (size < kOutputPiece / 4) {
      std::memcpy(pptr(), s, size);
      pbump(static_cast<int>(size));
      return n;
    }
    return writeAll(s, size) ? n : 0;
  }

  int sync() override { return drain() ? 0 : -1; }

private:
  // Passes the held bytes to the file.
  bool drain() {
    const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
    setp(_piece.get(), _piece.get() + kOutputPiece);
    return held == 0 || writeAll(_piece.get(), held);
  }

  bool writeAll(const char* s, std::size_t n) {
    if (_fd < 0 || _failed) return false;
    while (n > 0) {
      const ssize_t done = ::write(_fd, s, n);
      if (done < 0) {
        if (errno == EINTR) continue;
        _failed = true;
        return false;
      }
      s += done;
      n -= static_cast<std::size_t>(done);
    }
    return true;
  }

  std::unique_ptr<char[]> _piece;
  int _fd = -1;
  bool _failed = false;
  std::string _target;      // the file written or replaced, symbolic links followed
  std::string _temporary;   // the temporary file while it exists; empty when writing in place
  mode_t _mode = 0;         // permission bits of the replaced file
  bool _keepMode = false;   // whether a file is replaced, whose bits _mode holds
};

#else

// Elsewhere: a standard file buffer, opened with truncation.
class OutputFile::Buffer : public std::filebuf {
public:
  explicit Buffer(const std::string& path) { open(path, std::ios::out | std::ios::trunc | std::ios::binary); }
  bool isOpen() const { return is_open(); }
  bool finish(bool keep) { return is_open() && close() != nullptr && keep; }
};

#endif

OutputFile::OutputFile(const std::string& path) : _buffer(std::make_unique<Buffer>(path)), _stream(_buffer.get()) {
  if (!_buffer->isOpen()) _stream.setstate(std::ios::badbit);
}

OutputFile::~OutputFile() = default;

bool OutputFile::isOpen() const { return _buffer->isOpen(); }

bool OutputFile::close() {
  if (!_buffer->isOpen()) return false;
  const bool streamGood = static_cast<bool>(_stream.flush());
  const bool closed = _buffer->finish(streamGood);
  if (!closed) _stream.setstate(std::ios::badbit);
  return closed;
}

}  // namespace kestrel
