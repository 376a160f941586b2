// The bytes of a reply as the connection writes them. Not part of the
// package's interface.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace qo::http {

std::string_view reasonOf(int status);

// How a reply ends its connection or keeps it.
struct ReplyForm {
  bool close = false;         // "Connection: close"
  bool keepAliveToo = false;  // kept: also "Connection: keep-alive" (an HTTP/1.0 client)
  int idleSeconds = 0;        // kept: "Keep-Alive: timeout=…"
};

// The status line and headers of w into head, and the body to send into
// body: the reply's own (moved out of w), or what its content provider
// gives, read to the end; HEAD gets the head alone. False when the content
// provider failed: nothing is to be sent.
bool BuildReply(const Request& r, Response& w, const ReplyForm& form, std::string& head,
                std::string& body);

}  // namespace qo::http
