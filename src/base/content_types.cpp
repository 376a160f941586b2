// The content types the program names by file extension: the embedded page's
// files and the raw bytes of reviewed files use the one table.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/files.h"

namespace qo::base {

// The match is exact: ext needs its leading dot and lower case, so "png" and ".PNG" both give the
// empty view that stands for an unknown extension. The caller chooses the fallback.
std::string_view ContentTypeByExt(std::string_view ext) {
  // Built once, on the first call, and not changed afterwards, so concurrent lookups need no lock.
  // std::less<> lets find take the string_view without building a std::string. Values are returned
  // as they stand, so a text type must include its charset here.
  static const std::map<std::string, std::string, std::less<>> types = {
      {".apng", "image/apng"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  auto it = types.find(ext);
  // The view points into the static table, not into ext, so it may outlive the argument.
  return it == types.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace qo::base
