/*
 * Turns errno numbers into Error values and gets the numbers back out of them. errnoText picks the
 * wording, osError joins it with the number as an OsError payload, and pathError and syscallError
 * wrap that error under a text saying what was being done. errnoOf looks for the payload, so a
 * caller can test the number without parsing a message. Nothing here reads the global errno: the
 * caller passes the number in, and has to save it before another library call can change it.
 */
#include "base/oserror.h"

#include <cerrno>
#include <iterator>

namespace base {

namespace {

// Indexed by errno; the texts are Linux's (ESTALE in its older wording),
// first letter lowered unless the word is an acronym. Empty slots have no name.
constexpr std::string_view kErrnoTexts[] = {
    "",
    "operation not permitted",                            // 1
    "no such file or directory",                          // 2
    "no such process",                                    // 3
    "interrupted system call",                            // 4
    "input/output error",                                 // 5
    "no such device or address",                          // 6
    "argument list too long",                             // 7
    "exec format error",                                  // 8
    "bad file descriptor",                                // 9
    "no child processes",                                 // 10
    "resource temporarily unavailable",                   // 11
    "cannot allocate memory",                             // 12
    "permission denied",                                  // 13
    "bad address",                                        // 14
    "block device required",                              // 15
    "device or resource busy",                            // 16
    "file exists",                                        // 17
    "invalid cross-device link",                          // 18
    "no such device",                                     // 19
    "not a directory",                                    // 20
    "is a directory",                                     // 21
    "invalid argument",                                   // 22
    "too many open files in system",                      // 23
    "too many open files",                                // 24
    "inappropriate ioctl for device",                     // 25
    "text file busy",                                     // 26
    "file too large",                                     // 27
    "no space left on device",                            // 28
    "illegal seek",                                       // 29
    "read-only file system",                              // 30
    "too many links",                                     // 31
    "broken pipe",                                        // 32
    "numerical argument out of domain",                   // 33
    "numerical result out of range",                      // 34
    "resource deadlock avoided",                          // 35
    "file name too long",                                 // 36
    "no locks available",                                 // 37
    "function not implemented",                           // 38
    "directory not empty",                                // 39
    "too many levels of symbolic links",                  // 40
    "",                                                   // 41
    "no message of desired type",                         // 42
    "identifier removed",                                 // 43
    "channel number out of range",                        // 44
    "level 2 not synchronized",                           // 45
    "level 3 halted",                                     // 46
    "level 3 reset",                                      // 47
    "link number out of range",                           // 48
    "protocol driver not attached",                       // 49
    "no CSI structure available",                         // 50
    "level 2 halted",                                     // 51
    "invalid exchange",                                   // 52
    "invalid request descriptor",                         // 53
    "exchange full",                                      // 54
    "no anode",                                           // 55
    "invalid request code",                               // 56
    "invalid slot",                                       // 57
    "",                                                   // 58
    "bad font file format",                               // 59
    "device not a stream",                                // 60
    "no data available",                                  // 61
    "timer expired",                                      // 62
    "out of streams resources",                           // 63
    "machine is not on the network",                      // 64
    "package not installed",                              // 65
    "object is remote",                                   // 66
    "link has been severed",                              // 67
    "advertise error",                                    // 68
    "srmount error",                                      // 69
    "communication error on send",                        // 70
    "protocol error",                                     // 71
    "multihop attempted",                                 // 72
    "RFS specific error",                                 // 73
    "bad message",                                        // 74
    "value too large for defined data type",              // 75
    "name not unique on network",                         // 76
    "file descriptor in bad state",                       // 77
    "remote address changed",                             // 78
    "can not access a needed shared library",             // 79
    "accessing a corrupted shared library",               // 80
    ".lib section in a.out corrupted",                    // 81
    "attempting to link in too many shared libraries",    // 82
    "cannot exec a shared library directly",              // 83
    "invalid or incomplete multibyte or wide character",  // 84
    "interrupted system call should be restarted",        // 85
    "streams pipe error",                                 // 86
    "too many users",                                     // 87
    "socket operation on non-socket",                     // 88
    "destination address required",                       // 89
    "message too long",                                   // 90
    "protocol wrong type for socket",                     // 91
    "protocol not available",                             // 92
    "protocol not supported",                             // 93
    "socket type not supported",                          // 94
    "operation not supported",                            // 95
    "protocol family not supported",                      // 96
    "address family not supported by protocol",           // 97
    "address already in use",                             // 98
    "cannot assign requested address",                    // 99
    "network is down",                                    // 100
    "network is unreachable",                             // 101
    "network dropped connection on reset",                // 102
    "software caused connection abort",                   // 103
    "connection reset by peer",                           // 104
    "no buffer space available",                          // 105
    "transport endpoint is already connected",            // 106
    "transport endpoint is not connected",                // 107
    "cannot send after transport endpoint shutdown",      // 108
    "too many references: cannot splice",                 // 109
    "connection timed out",                               // 110
    "connection refused",                                 // 111
    "host is down",                                       // 112
    "no route to host",                                   // 113
    "operation already in progress",                      // 114
    "operation now in progress",                          // 115
    "stale NFS file handle",                              // 116
    "structure needs cleaning",                           // 117
    "not a XENIX named type file",                        // 118
    "no XENIX semaphores available",                      // 119
    "is a named type file",                               // 120
    "remote I/O error",                                   // 121
    "disk quota exceeded",                                // 122
    "no medium found",                                    // 123
    "wrong medium type",                                  // 124
    "operation canceled",                                 // 125
    "required key not available",                         // 126
    "key has expired",                                    // 127
    "key has been revoked",                               // 128
    "key was rejected by service",                        // 129
    "owner died",                                         // 130
    "state not recoverable",                              // 131
    "operation not possible due to RF-kill",              // 132
    "memory page has hardware error",                     // 133
};

}  // namespace

// Takes the wording from the table above and not from strerror, so it does not vary with the
// locale or the C library. Every int gets some text: a number without a name falls through to its
// decimal form.
std::string errnoText(int errnum) {
  // The two range tests must come before the lookup, because && stops at the first false one and
  // so keeps the index inside the table. The last index is 133, so 134 and -1 both fail here. The
  // test for an empty text then turns away the slots without a name: 0, 41 and 58.
  if (errnum >= 0 && errnum < static_cast<int>(std::size(kErrnoTexts)) &&
      !kErrnoTexts[errnum].empty()) {
    return std::string(kErrnoTexts[errnum]);
  }
  // Keeps the number visible when there is no name for it: 41 gives "errno 41" and -1 gives "errno
  // -1".
  return "errno " + std::to_string(errnum);
}

// The number is stored as given, even when the table has no text for it: osError(200) reads "errno
// 200" and its payload still holds 200. Without the payload errnoOf would have nothing to find,
// since it does not look at the text.
Error osError(int errnum) { return Error::withPayload(errnoText(errnum), {}, OsError{errnum}); }

// Words a failed operation on a path: op "open", path "/tmp/a" and ENOENT give "open /tmp/a: no
// such file or directory". Both op and path go in as they are, without quoting or escaping, so a
// path with spaces or line breaks shows up that way in the message.
Error pathError(std::string_view op, std::string_view path, int errnum) {
  // Built first because it serves twice: its text ends the message, and the error itself is then
  // wrapped as the cause.
  Error cause = osError(errnum);
  std::string text;
  // The 3 stands for the separators added below, one space and the two characters of ": ". For
  // "open", "/tmp/a" and the 25 characters of ENOENT's text that makes 4 + 6 + 25 + 3 = 38, the
  // exact final length, so the appends need no further allocation. A changed separator should
  // change this sum too, though a low value would only cost a reallocation.
  text.reserve(op.size() + path.size() + cause.text().size() + 3);
  text.append(op).append(" ").append(path).append(": ").append(cause.text());
  // text is not used again and can be moved. Handing over cause, and not just its words, is what
  // keeps the OsError payload with the new error.
  return Error::wrap(std::move(text), {cause});
}

// The same for a call that has no path to report: name "connect" and 111 give "connect: connection
// refused". A number without a name works as well, so 41 gives "connect: errno 41".
Error syscallError(std::string_view name, int errnum) {
  Error cause = osError(errnum);
  // The name is copied into a std::string first because + does not join a string_view to a
  // literal.
  return Error::wrap(std::string(name) + ": " + cause.text(), {cause});
}

// An optional keeps "no OsError found" apart from the number 0, which osError(0) would store and
// this would return. Callers should test for a value before reading it.
std::optional<int> errnoOf(const Error& err) {
  // find gives a pointer, null when there is no such payload. The number is copied out, so the
  // result stays valid after err is gone.
  if (const OsError* os = find<OsError>(err)) return os->errnum;
  return std::nullopt;
}

// An empty optional compares unequal to any int, so an error without an OsError gives false and
// needs no separate test. Only ENOENT counts: ENOTDIR, which a lookup gives when a parent in the
// path is a plain file, is false here. The text plays no part, so an error that merely says "no
// such file or directory" is false too.
bool isNotExist(const Error& err) { return errnoOf(err) == ENOENT; }

}  // namespace base
