// Helpers shared by the dispatcher and the static file handler; not part of
// the package's interface.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace qo::http {

// The content type of an embedded file: by its extension, else by its first bytes.
std::string contentTypeOf(std::string_view name, std::string_view data);
std::string sniffContentType(std::string_view data);
// A path as it may stand in a Location header or a link.
std::string escapePath(std::string_view p);
// The raw query of the request target, without "?".
std::string_view rawQueryOf(const Request& r);
// 404 "404 page not found".
void notFound(Response& w);
// 301 to path, keeping the request's query.
void redirectTo(const Request& r, Response& w, std::string_view path);

}  // namespace qo::http
