// outfile.h: a file written whole, replacing what it held only once every
// byte is written.
//
// Conventions
//   - An OutputFile writes its bytes to a temporary file in the target's
//     folder, created exclusively, whose name is '.', the target's name, '.'
//     and six random letters or digits. Only close() puts it in place: when
//     every write and the close succeeded, the temporary file is renamed
//     over the target, which then holds exactly the bytes written to the
//     stream. A failed write, a failed close, or an OutputFile that ends
//     without close() leaves the target as it was and removes the temporary
//     file. (A process killed outright leaves its temporary file behind.)
//   - A missing target is created with the permissions a new file gets
//     (0666 less the process's mask); an existing one keeps its permission
//     bits, but is a new file: its owner becomes the writer, and its other
//     hard links keep the old content. A symbolic link is followed: the
//     file it names is replaced, and the link stays a link.
//   - A target that exists and is not a regular file (a device such as
//     /dev/null, a pipe) is written in place, each byte as it is passed on.
//   - The file is not forced to the disk (no fsync): after a system crash
//     the target may hold either content, or none.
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
  explicit OutputFile(const std::string& path);   // opens the temporary file (or a device); isOpen() tells whether it could
  ~OutputFile();                                  // without close(): removes the temporary file, the target unchanged
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // --- processing ---
  std::ostream& stream() { return _stream; }     // the file's bytes, written from its start
  bool close();                                   // writes what is held, closes, puts the file in place; false on any failure (target unchanged)

  // --- access ---
  bool isOpen() const;

private:
  class Buffer;
  std::unique_ptr<Buffer> _buffer;
  std::ostream _stream;
};

}  // namespace kestrel

#endif
