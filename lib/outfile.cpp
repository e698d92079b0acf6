// outfile.cpp: OutputFile, on the system's file descriptors where there are
// some, else on a standard file buffer opened with truncation.
#include "outfile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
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

// A stream buffer that writes to a file descriptor, kOutputPiece bytes at a
// time, and counts the bytes written.
class OutputFile::Buffer : public std::streambuf {
public:
  explicit Buffer(const std::string& path) : _piece(std::make_unique<char[]>(kOutputPiece)) {
    setp(_piece.get(), _piece.get() + kOutputPiece);
    _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (_fd < 0) return;
    struct stat status;
    if (::fstat(_fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
      _floor = 1;
      if (status.st_size > 1 && ::ftruncate(_fd, 1) != 0) _failed = true;
    }
  }
  ~Buffer() override { finish(); }

  bool isOpen() const { return _fd >= 0; }

  // Writes what is held, cuts a file left longer than the bytes written,
  // closes. False when any write, the cut or the close failed.
  bool finish() {
    if (_fd < 0) return false;
    if (!drain()) _failed = true;
    if (_written < _floor && ::ftruncate(_fd, static_cast<off_t>(_written)) != 0) _failed = true;
    if (::close(_fd) != 0) _failed = true;
    _fd = -1;
    return !_failed;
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
      _written += static_cast<std::uint64_t>(done);
    }
    return true;
  }

  std::unique_ptr<char[]> _piece;
  int _fd = -1;
  bool _failed = false;
  std::uint64_t _written = 0;   // bytes passed to the file
  std::uint64_t _floor = 0;     // the bytes the file keeps of its old content until overwritten (0 or 1)
};

#else

// Elsewhere: a standard file buffer, opened with truncation.
class OutputFile::Buffer : public std::filebuf {
public:
  explicit Buffer(const std::string& path) { open(path, std::ios::out | std::ios::trunc | std::ios::binary); }
  bool isOpen() const { return is_open(); }
  bool finish() { return is_open() && close() != nullptr; }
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
  const bool closed = _buffer->finish();
  if (!closed) _stream.setstate(std::ios::badbit);
  return streamGood && closed;
}

}  // namespace kestrel
