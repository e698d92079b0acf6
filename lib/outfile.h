// outfile.h: a file written whole, replacing what it held.
//
// Conventions
//   - An OutputFile opens a path for writing as truncation does: a missing
//     file is created (permissions 0666 less the process's mask); an
//     existing one keeps its owner, permissions and links, and a symbolic
//     link's target is the file written. After a successful close() the
//     file holds exactly the bytes written to the stream. Devices and pipes
//     are written as they are.
//   - An existing regular file is cut to its first byte rather than to none,
//     and the new bytes overwrite that byte. Some file systems (ext4, by
//     default) start writing a file's data to the disk when a file that
//     was truncated to zero bytes is closed, and a later truncation of the
//     same file then waits for that write: a point file of 1 MB rewritten
//     run after run cost each run about 2 ms more here. A file cut to one
//     byte is written out in the system's own time, and rewriting it again
//     drops its unwritten pages at once. When nothing was written, close()
//     cuts the file to zero bytes.
//   - The stream passes its bytes to the file in pieces of kOutputPiece
//     bytes (a larger write goes at once); a failed write or close sets the
//     stream's badbit and makes close() return false.
#ifndef KESTREL_OUTFILE_H
#define KESTREL_OUTFILE_H

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>

namespace kestrel {

constexpr std::size_t kOutputPiece = std::size_t(64) << 10;

class OutputFile {
public:
  // --- construction ---
  explicit OutputFile(const std::string& path);   // opens the file; isOpen() tells whether it could
  ~OutputFile();                                  // closes the file if still open (a failure then goes unreported)
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // --- processing ---
  std::ostream& stream() { return _stream; }     // the file's bytes, written from its start
  bool close();                                   // writes what is held, cuts the file to the bytes written, closes; false on any failure

  // --- access ---
  bool isOpen() const;

private:
  class Buffer;
  std::unique_ptr<Buffer> _buffer;
  std::ostream _stream;
};

}  // namespace kestrel

#endif
