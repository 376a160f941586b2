/*
 * Builds the single text of a review target and offers line count and checksum helpers for text.
 * targetText chooses the route: a file goes straight to readWholeFile, while a folder is resolved
 * to a member list and joined by concatTargetTextWith. The joining loop sits in the overload that
 * takes a reader; the env overload only binds readWholeFile to it. Failures come back as error
 * results, and no state is kept between calls.
 */
#include "review/target_text.h"

#include <sys/stat.h>

#include "base/hash.h"
#include "base/text.h"

namespace qo::review {

namespace {

// commit in versions.cpp spells this prefix and the suffix below as literals. Change them
// together, or a committed folder no longer matches what targetText returns for it.
constexpr std::string_view kMarkdownHeaderPrefix = "<!-- file: ";
constexpr std::string_view kMarkdownHeaderSuffix = " -->";
constexpr std::string_view kGoHeaderPrefix = "// file: ";

}  // namespace

base::Result<std::string> readWholeFile(const std::string& path, base::Env& env) {
  return reviewtarget::ReadText(path, env);
}

base::Result<std::string> targetText(std::string_view path, base::Env& env) {
  std::string p(path);
  struct stat st;
  if (int e = env.Stat(p, st, true); e != 0) return base::Fail(base::SysError("stat " + p, e));
  if (!S_ISDIR(st.st_mode)) return readWholeFile(p, env);

  auto dir = reviewtarget::ResolveDir(p, env);
  if (dir) return concatTargetTextWith(*dir, kMarkdownHeaderPrefix, kMarkdownHeaderSuffix, env);
  // Only a folder without Markdown members is read as Go sources; a Markdown
  // folder that cannot be read or is too large must not turn into another text.
  if (!base::Is(dir.error(), reviewtarget::ErrNoMarkdown)) return base::Fail(dir.error());
  auto code = reviewtarget::ResolveGo(p, env);
  if (!code) return base::Fail(code.error());
  return concatTargetTextWith(*code, kGoHeaderPrefix, "", env);
}

base::Result<std::string> concatTargetTextWith(const reviewtarget::Target& target,
                                               std::string_view prefix, std::string_view suffix,
                                               base::Env& env) {
  return concatTargetTextWith(target, prefix, suffix,
                              [&env](const std::string& path) { return readWholeFile(path, env); });
}

base::Result<std::string> concatTargetTextWith(const reviewtarget::Target& target,
                                               std::string_view prefix, std::string_view suffix,
                                               const ReadMember& read) {
  std::string out;
  for (const auto& f : target.Files) {
    auto body = read(f.Path);
    if (!body) return base::Fail(body.error());
    out.append(prefix).append(f.Rel).append(suffix).push_back('\n');
    out.append(*body);
    // Keeps the next header at the start of a line: a body of "a" gains a line feed, an empty body
    // adds nothing.
    if (!body->empty() && body->back() != '\n') out.push_back('\n');
  }
  return out;
}

int64_t lineCountOf(std::string_view text) {
  // For "a\nb\n" this leaves one line feed, which added to the starting 1 gives 2.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return 0;
  int64_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

std::string sha256Hex(std::string_view text) { return base::Sha256Hex(text); }

std::string normalizeChecksum(std::string_view checksum) {
  // Lower-casing precedes the prefix test, so " SHA256:AB" also becomes "ab".
  std::string s = base::ToLower(base::TrimSpace(checksum));
  constexpr std::string_view kPrefix = "sha256:";
  if (s.starts_with(kPrefix)) s.erase(0, kPrefix.size());
  return s;
}

// Upper-case digits fail here, so pass the result of normalizeChecksum.
bool wellFormedChecksum(std::string_view normalized) {
  return normalized.size() == 64 &&
         normalized.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace qo::review
