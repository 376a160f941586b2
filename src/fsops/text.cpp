// What counts as text, and line endings.
#include "base/text.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "fsops/internal.h"

namespace qo::fsops {

namespace internal {

namespace {

// Extensions that are text without looking at the content.
constexpr std::array<std::string_view, 46> kTextExts{
    ".md",           ".markdown", ".mdown", ".mdx", ".txt",        ".text",    ".log", ".json",
    ".yaml",         ".yml",      ".toml",  ".ini", ".conf",       ".cfg",     ".xml", ".html",
    ".htm",          ".css",      ".js",    ".ts",  ".jsx",        ".tsx",     ".go",  ".py",
    ".java",         ".c",        ".h",     ".cpp", ".hpp",        ".cs",      ".rs",  ".rb",
    ".php",          ".sh",       ".bash",  ".sql", ".csv",        ".tsv",     ".env", ".gitignore",
    ".editorconfig", ".bat",      ".ps1",   ".cmd", ".dockerfile", ".makefile"};

// The length of a well-begun multi-byte character cut off at the end of s
// (1 to 3 bytes), or 0 when s does not end that way.
size_t incompleteTail(std::string_view s) {
  // Looking three bytes back is enough, as a UTF-8 character has at most four. For a tail of E4
  // BD, k=1 skips BD, then k=2 finds E4, which needs 3 bytes, so 2 is returned.
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    auto lead = static_cast<unsigned char>(s[s.size() - k]);
    if (lead >= 0x80 && lead <= 0xBF) continue;  // a continuation byte: look further back
    size_t need = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 4;
    }
    // ASCII and invalid lead bytes leave need at 0, so they return here just as a complete
    // character does; the invalid ones stay in the sample for ValidUTF8 to reject.
    if (need <= k) return 0;
    // After these four leads the second byte has a narrower range. Without it, a tail such as E0
    // 80, which no further byte can make valid, would be trimmed as merely cut off.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    for (size_t i = 1; i < k; ++i) {
      auto c = static_cast<unsigned char>(s[s.size() - k + i]);
      if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace

bool isTextExt(std::string_view ext) {
  return std::find(kTextExts.begin(), kTextExts.end(), ext) != kTextExts.end();
}

bool sniffText(Env& env, const std::string& path) {
  Opened f(env);
  openForReading(env, path, f);
  if (!f.fd.ok()) return false;
  char buf[kSniffBytes];
  size_t n = 0;
  if (env.Read(f.fd.get(), buf, sizeof buf, n) != 0) return false;
  if (n == 0) return true;
  std::string_view sample(buf, n);
  if (sample.find('\0') != std::string_view::npos) return false;
  // Only a sample shorter than the file may have been cut inside a character. When it holds the
  // whole file, an incomplete tail is kept and makes the file invalid.
  if (f.st.st_size > static_cast<off_t>(n)) sample.remove_suffix(incompleteTail(sample));
  return base::ValidUTF8(sample);
}

bool isTextFile(Env& env, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  // A listed extension decides without opening the file, so such a file counts as text even with
  // NUL bytes in it.
  return isTextExt(extOf(path)) || sniffText(env, path);
}

std::string_view stripBOM(std::string_view content) {
  if (content.size() >= 3 && content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  return content;
}

void LineEndingScanner::Feed(std::string_view chunk) {
  if (chunk.empty() || bareLF_) return;
  // Only the line feeds matter, and a carriage return only right before one;
  // the first bare line feed settles the answer.
  for (size_t i = chunk.find('\n'); i != std::string_view::npos && !bareLF_;
       i = chunk.find('\n', i + 1)) {
    const bool cr = i == 0 ? prevCR_ : chunk[i - 1] == '\r';
    (cr ? crlf_ : bareLF_) = true;
  }
  // Carries a split pair over to the next Feed: after "a\r", a chunk starting with "\n" counts as
  // CRLF. Empty chunks return earlier, leaving this unchanged.
  prevCR_ = chunk.back() == '\r';
}

// Mixed endings give LF, and so does content without a line feed.
std::string LineEndingScanner::Result() const {
  return std::string(crlf_ && !bareLF_ ? kCRLF : kLF);
}

}  // namespace internal

std::string DetectLineEnding(std::string_view content) {
  internal::LineEndingScanner scan;
  scan.Feed(content);
  return scan.Result();
}

// Pairs are first reduced to LF, so that existing ones do not become "\r\r\n": "a\r\nb\nc" turns
// into "a\nb\nc", then "a\r\nb\r\nc". A lone carriage return is kept, and an ending other than
// kCRLF, even an empty one, yields LF.
std::string ApplyLineEnding(std::string_view content, std::string_view ending) {
  std::string lf;
  lf.reserve(content.size());
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    lf.push_back(content[i]);
  }
  if (ending != kCRLF) return lf;
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (char c : lf) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace qo::fsops
