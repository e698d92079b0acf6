// kestrel/status.h: how every library call reports a failure.
//
// Conventions
//   - A call that can fail returns a Status. A failure carries one line of
//     text (no newline), the same words the programs print for it; the
//     library itself never prints, never throws for bad input and never ends
//     the process. Memory exhaustion still throws std::bad_alloc.
//
// Example
//   kestrel::Features points;
//   if (kestrel::Status s = kestrel::readPointFile("a.kestrel", points); !s)
//     std::cerr << s.message() << "\n";
#ifndef KESTREL_PUBLIC_STATUS_H
#define KESTREL_PUBLIC_STATUS_H

#include <string>
#include <utility>

namespace kestrel {

class Status {
public:
  // --- construction ---
  Status() = default;                                   // success
  static Status success() { return Status(); }
  static Status failure(std::string message) { return Status(std::move(message), false); }

  // --- access ---
  bool ok() const { return _ok; }
  explicit operator bool() const { return _ok; }
  const std::string& message() const { return _message; }   // empty on success

private:
  Status(std::string message, bool ok) : _message(std::move(message)), _ok(ok) {}
  std::string _message;
  bool _ok = true;
};

}  // namespace kestrel

#endif
