// The request and reply types: their header fields and the reply's body or
// content provider; and the package's one ASCII case fold and blank trim.
#include <algorithm>
#include <iterator>
#include <utility>

#include "http/http.h"
#include "http/internal.h"

namespace qo::http {

namespace {

unsigned char lowerASCII(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A field the reply would break on: its bytes are read as a C string, up to
// a NUL, as the header writers always read them.
bool hasLineBreak(std::string_view s) {
  for (char c : s) {
    if (c == '\0') return false;
    if (c == '\r' || c == '\n') return true;
  }
  return false;
}

}  // namespace

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool FoldLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](unsigned char x, unsigned char y) { return lowerASCII(x) < lowerASCII(y); });
}

bool HeaderFields::has_header(std::string_view key) const {
  return headers.find(key) != headers.end();
}

std::string HeaderFields::get_header_value(std::string_view key, size_t id) const {
  auto [from, to] = headers.equal_range(key);
  for (; from != to && id > 0; --id) ++from;
  return from == to ? std::string() : std::string(from->second.c_str());
}

size_t HeaderFields::get_header_value_count(std::string_view key) const {
  auto [from, to] = headers.equal_range(key);
  return static_cast<size_t>(std::distance(from, to));
}

void HeaderFields::set_header(std::string_view key, std::string_view value) {
  if (hasLineBreak(key) || hasLineBreak(value)) return;
  headers.emplace(std::string(key), std::string(value));
}

Response::Response(Response&& other) noexcept
    : HeaderFields(std::move(other)),
      status(other.status),
      body(std::move(other.body)),
      content_length_(other.content_length_),
      content_provider_(std::move(other.content_provider_)),
      content_provider_resource_releaser_(
          std::exchange(other.content_provider_resource_releaser_, nullptr)),
      content_provider_success_(other.content_provider_success_) {}

// A releaser this reply still held is dropped, not run: what replaces a
// reply is a fresh one.
Response& Response::operator=(Response&& other) noexcept {
  status = other.status;
  headers = std::move(other.headers);
  body = std::move(other.body);
  content_length_ = other.content_length_;
  content_provider_ = std::move(other.content_provider_);
  content_provider_resource_releaser_ =
      std::exchange(other.content_provider_resource_releaser_, nullptr);
  content_provider_success_ = other.content_provider_success_;
  return *this;
}

Response::~Response() {
  if (content_provider_resource_releaser_) {
    content_provider_resource_releaser_(content_provider_success_);
  }
}

void Response::set_content(std::string s, std::string_view contentType) {
  body = std::move(s);
  auto [from, to] = headers.equal_range("Content-Type");
  headers.erase(from, to);
  set_header("Content-Type", contentType);
}

void Response::set_content_provider(size_t length, std::string_view contentType,
                                    ContentProvider provider,
                                    ContentProviderResourceReleaser releaser) {
  set_header("Content-Type", contentType);
  content_length_ = length;
  content_provider_ = std::move(provider);
  content_provider_resource_releaser_ = std::move(releaser);
}

}  // namespace qo::http
