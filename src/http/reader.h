// The reading of requests from the bytes of a connection, in pieces of any
// size as they arrive: no socket and no thread behind it, so that a
// connection whose request is still coming waits in its epoll set, and a
// test or a fuzzer can drive it with bytes alone. Not part of the package's
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace qo::http {

// Reads the request line and headers of head (as RequestReader gathers it)
// into r: the method, the target, its path with percent escapes decoded,
// the version and the header fields. Lines that do not end in CR LF are
// skipped, as are lines with no colon. Returns 0, or the status of the reply
// that refuses the request: 400 for a request line that is none (an unknown
// method, a version other than HTTP/1.0 and HTTP/1.1, no CR LF) or a header
// line over 8 KiB, 414 for a request line over 8 KiB. partial: head was cut
// off; what can be read of it is taken, and no status is given.
int ParseHead(std::string_view head, Request& r, bool partial = false);
// Whether a Range header is well formed: "bytes=" and ranges, none of them
// backwards. The static handler reads it; another one is refused with 416.
bool RangeWellFormed(std::string_view v);
// The text of the body limit: "64 MiB", or bytes when it is no whole MiB.
std::string LimitText(size_t limit);
// The text of the head limit and of a rate: "64 KiB", or bytes.
std::string KiBText(size_t n);
// Whether a Connection header value (a comma-separated list) holds token,
// compared without regard to case.
bool HasConnectionToken(std::string_view value, std::string_view token);

// How a request was framed, settled before it is routed.
struct Framing {
  // A reply that takes the handler's place: 400, 413, 414, 416, 431 or 501
  // (408 is the connection's to give).
  int status = 0;
  std::string message;  // its text
  bool bare = false;    // the reply is the status alone: the head was no request to route
  bool close = false;   // the connection ends after the reply
  bool unread = false;  // request bytes may still be coming: drain them before closing
  // At most this many of them are dropped (a client that floods is not read
  // for the whole linger time).
  size_t drainMost = SIZE_MAX;
  bool broken = false;  // the connection ended partway through the request
};

// One request at a time, from the bytes of one connection. Feed it what
// arrives; once stage() is kDone, request() and framing() say what came,
// and Next() makes it ready for the connection's next request. Empty lines
// before a request line are skipped (they count toward the head's limit).
// The head's end is sought in the bytes taken so far only, so a head that
// dribbles in a byte at a time costs no more than one that comes at once.
class RequestReader {
 public:
  enum class Stage {
    kHead,  // the request line and headers are still coming
    kBody,  // the head is in (request() holds it); the body is still coming
    kDone,  // a whole request, or one refused before its handler
  };

  RequestReader(size_t maxHeader, size_t maxBody) : maxHeader_(maxHeader), maxBody_(maxBody) {}

  // Takes the bytes that belong to this request, up to its end; returns how
  // many it took. At kDone it takes none: the rest is the next request's.
  size_t Feed(std::string_view bytes);
  // The connection ended (or can be read no more): a request partway in is
  // cut off, 400 "请求体不完整" in its body, a bare 400 in its head. Nothing
  // at all (or empty lines only) leaves the stage at kHead, not Started.
  void End();
  // Ends the request now as refused with status and message, in the reply
  // shape of its route when the head got that far: a time limit that passed.
  void Refuse(int status, std::string message);
  // For the connection's next request, on the same limits.
  void Next();

  Stage stage() const { return stage_; }
  // A byte of the request itself (more than empty lines) has come.
  bool Started() const { return started_; }
  // The head asked for "100 Continue" and its body is awaited: true once,
  // when the interim reply is to be sent.
  bool TakeContinue();
  // The body's bytes taken so far.
  uint64_t BodyBytes() const { return bodyBytes_; }

  Request& request() { return r_; }
  const Request& request() const { return r_; }
  const Framing& framing() const { return f_; }

 private:
  enum class Part { kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer };
  size_t feedHead(std::string_view bytes);
  void headDone();
  size_t feedBody(std::string_view bytes);
  // One line ending in a line feed, gathered in line_; false while it is
  // not whole. tooLong: it passed the chunk line limit.
  bool takeLine(std::string_view& bytes, size_t& used, bool& tooLong);
  void refuse(int status, std::string message, bool bare = false);
  void done();

  const size_t maxHeader_;
  const size_t maxBody_;
  Stage stage_ = Stage::kHead;
  bool started_ = false;
  bool wantsContinue_ = false;
  std::string head_;    // the head so far
  size_t skipped_ = 0;  // empty lines before it
  size_t scanned_ = 0;  // head_ holds no end before this
  size_t lineEnd_ = 0;  // just past the request line's line feed; 0: not found yet
  Part part_ = Part::kLength;
  uint64_t left_ = 0;       // of the length, or of the chunk
  bool lengthToo_ = false;  // chunks and a length: not kept alive
  std::string line_;        // a chunk size or trailer line so far
  size_t trailers_ = 0;
  uint64_t bodyBytes_ = 0;
  Request r_;
  Framing f_;
};

}  // namespace qo::http
