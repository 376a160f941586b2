// The bytes of a reply: its status line and headers, and its body as it
// is to go out, a content provider's read to the end first.
#include "http/reply.h"

#include <fmt/format.h>

#include <charconv>

#include "http/internal.h"

namespace qo::http {

std::string_view reasonOf(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

namespace {

void appendNumber(std::string& out, uint64_t n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// What the content provider gives, as one body: the reply is written as
// the sockets allow, long after the handler has returned. False when the
// provider failed or gave nothing where more was due.
bool provided(Response& w, std::string& body) {
  const bool chunked = w.content_length_ == 0;
  const size_t length = w.content_length_;
  body.clear();
  if (!chunked) body.reserve(length);
  bool ok = true;
  bool done = false;
  DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    body.append(d, n);
    return true;
  };
  sink.is_writable = [] { return true; };
  sink.done = [&] { done = true; };
  while (ok && !done && (chunked || body.size() < length)) {
    const size_t before = body.size();
    if (!w.content_provider_(body.size(), chunked ? 0 : length - body.size(), sink)) ok = false;
    if (!done && body.size() == before) ok = false;  // a provider that gives nothing
  }
  if (!chunked && body.size() > length) body.resize(length);
  return ok;
}

}  // namespace

bool BuildReply(const Request& r, Response& w, const ReplyForm& form, std::string& head,
                std::string& body) {
  const bool bodyToo = r.method != "HEAD";
  const bool provider = static_cast<bool>(w.content_provider_);
  if (provider) {
    if (bodyToo && !provided(w, body)) return false;
  } else if (bodyToo) {
    body = std::move(w.body);
  }
  head.clear();
  head += "HTTP/1.1 ";
  appendNumber(head, static_cast<uint64_t>(w.status));
  head += ' ';
  head += reasonOf(w.status);
  head += "\r\n";
  bool typed = false;
  for (const auto& [k, v] : w.headers) {
    if (EqualsFold(k, "Content-Length") || EqualsFold(k, "Connection") ||
        EqualsFold(k, "Keep-Alive") || EqualsFold(k, "Transfer-Encoding")) {
      continue;
    }
    typed = typed || EqualsFold(k, "Content-Type");
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  // A HEAD reply announces the body a GET would get.
  const bool unknown = provider && !bodyToo && w.content_length_ == 0;
  const size_t length = !bodyToo ? (provider ? w.content_length_ : w.body.size()) : body.size();
  if (!typed && (length > 0 || provider)) head += "Content-Type: text/plain\r\n";
  if (unknown) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: ";
    appendNumber(head, length);
    head += "\r\n";
  }
  if (form.close) {
    head += "Connection: close\r\n";
  } else {
    // An HTTP/1.0 client keeps the connection only when told so.
    if (form.keepAliveToo) head += "Connection: keep-alive\r\n";
    head += "Keep-Alive: timeout=";
    appendNumber(head, static_cast<uint64_t>(form.idleSeconds));
    head += ", max=1048576\r\n";
  }
  head += "\r\n";
  return true;
}

}  // namespace qo::http
