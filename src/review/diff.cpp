// The whole-text diff: a new text of a single-file target becomes change
// blocks on the current text, one per hunk of a line-based
// longest-common-subsequence diff, each quoting the old lines it replaces so
// that it passes the same checks as blocks an agent sends.
#include <algorithm>
#include <unordered_map>

#include "review/blocks.h"

namespace qo::review {

namespace {

// Appends lines[from, to) joined with line feeds to out; sep tells whether a
// line feed must come first because out already holds lines.
void appendLines(std::string& out, Lines lines, size_t from, size_t to, bool& sep) {
  for (size_t i = from; i < to; ++i) {
    if (sep) out += '\n';
    out.append(lines[i]);
    sep = true;
  }
}

std::string joinLines(Lines lines, size_t from, size_t to) {
  std::string out;
  size_t size = 0;
  for (size_t i = from; i < to; ++i) size += lines[i].size() + 1;
  out.reserve(size);
  bool sep = false;
  appendLines(out, lines, from, to, sep);
  return out;
}

ChangeInput block(int64_t line, int64_t endLine, std::string quote, std::string replace,
                  std::string reason) {
  ChangeInput c;
  c.Line = line;
  c.EndLine = endLine;
  c.Quote = std::move(quote);
  c.Replace = std::move(replace);
  c.Reason = std::move(reason);
  return c;
}

std::string replaceReason(int64_t from, int64_t to) {
  return fmt::format("整篇导入：替换第 {}–{} 行", from, to);
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string matchEOL(std::string_view newText, std::string_view current) {
  std::string lf = withoutCRLF(newText);
  if (current.find("\r\n") == std::string_view::npos) return lf;
  std::string crlf;
  crlf.reserve(lf.size() + lf.size() / 16);
  size_t pos = 0;
  while (true) {
    size_t hit = lf.find('\n', pos);
    if (hit == std::string::npos) break;
    crlf.append(lf, pos, hit - pos).append("\r\n");
    pos = hit + 1;
  }
  crlf.append(lf, pos);
  return crlf;
}

std::vector<Hunk> diffHunks(Lines oldMid, Lines newMid) {
  const size_t m = oldMid.size();
  const size_t n = newMid.size();
  if (m == 0 && n == 0) return {};
  if (m == 0) return {Hunk{0, 0, 0, n}};
  if (n == 0) return {Hunk{0, m, 0, 0}};
  if (static_cast<uint64_t>(m) * n > kMaxDiffTableCells) return {Hunk{0, m, 0, n}};

  // Lines become small integers first, so the table compares numbers.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(m + n);
  auto idOf = [&ids](std::string_view line) {
    return ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second;
  };
  std::vector<uint32_t> a(m);
  std::vector<uint32_t> b(n);
  for (size_t i = 0; i < m; ++i) a[i] = idOf(oldMid[i]);
  for (size_t j = 0; j < n; ++j) b[j] = idOf(newMid[j]);

  // table[i][j]: the longest common subsequence of a[i..] and b[j..].
  const size_t w = n + 1;
  std::vector<uint32_t> table((m + 1) * w, 0);
  auto at = [&table, w](size_t i, size_t j) -> uint32_t& { return table[i * w + j]; };
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::vector<Hunk> hunks;
  size_t i = 0;
  size_t j = 0;
  while (i < m || j < n) {
    if (i < m && j < n && a[i] == b[j]) {
      ++i;
      ++j;
      continue;
    }
    size_t k = i;
    size_t l = j;
    while (!(k == m && l == n) && !(k < m && l < n && a[k] == b[l])) {
      // On a tie the new line is taken first.
      if (l < n && (k == m || at(k, l + 1) >= at(k + 1, l))) {
        ++l;
      } else {
        ++k;
      }
    }
    hunks.push_back(Hunk{i, k, j, l});
    i = k;
    j = l;
  }
  return hunks;
}

std::optional<ChangeInput> hunkChange(Lines oldLines, Lines newLines, size_t prefix,
                                      const Hunk& h) {
  const std::string inserted = joinLines(newLines, prefix + h.newStart, prefix + h.newEnd);
  const int64_t count = static_cast<int64_t>(h.newEnd - h.newStart);
  if (h.oldStart == h.oldEnd) {
    const size_t before = prefix + h.oldStart;  // old lines before the insertion point
    if (before >= 1) {
      std::string anchor(oldLines[before - 1]);
      if (anchor.empty()) return std::nullopt;
      const auto at = static_cast<int64_t>(before);
      std::string replace = anchor + "\n" + inserted;
      return block(at, at, std::move(anchor), std::move(replace),
                   fmt::format("整篇导入：在第 {} 行后插入 {} 行", at, count));
    }
    std::string anchor(oldLines[0]);
    if (anchor.empty()) return std::nullopt;
    std::string replace = inserted + "\n" + anchor;
    return block(1, 1, std::move(anchor), std::move(replace),
                 fmt::format("整篇导入：在文首插入 {} 行", count));
  }
  std::string quote = joinLines(oldLines, prefix + h.oldStart, prefix + h.oldEnd);
  if (quote.empty()) return std::nullopt;
  auto line = static_cast<int64_t>(prefix + h.oldStart + 1);
  auto endLine = static_cast<int64_t>(prefix + h.oldEnd);
  const auto lastLine = static_cast<int64_t>(oldLines.size());
  std::string replace = inserted;
  if (count == 0) {
    if (oldLines[prefix + h.oldEnd - 1].empty()) {
      // The deleted lines end with an empty one, so the quote ends with a
      // line feed; a deletion whose range already ends with its break takes
      // no further one, and the empty line's own break would stay behind.
      // Quote the break before the lines instead (at the top, the one after).
      if (line >= 2) {
        quote = "\n" + quote;
        --line;
      } else if (endLine < lastLine) {
        quote += '\n';
        ++endLine;
      } else {
        return std::nullopt;
      }
    }
  } else if (replace.empty()) {
    // The lines become one empty line. An empty replacement would read as a
    // deletion and take the line break along, so a neighbouring line goes
    // into both the quote and the replacement.
    if (line >= 2) {
      const std::string before(oldLines[line - 2]);
      quote = before + "\n" + quote;
      replace = before + "\n";
      --line;
    } else if (endLine < lastLine) {
      const std::string after(oldLines[endLine]);
      quote += "\n" + after;
      replace = "\n" + after;
      ++endLine;
    } else {
      return std::nullopt;
    }
  }
  return block(line, endLine, std::move(quote), std::move(replace), replaceReason(line, endLine));
}

ChangeInput wholeChange(Lines oldLines, Lines newLines, size_t prefix, size_t suffix) {
  const size_t m = oldLines.size();
  const size_t n = newLines.size();
  // 0-based: the block covers old lines [d, f); [prefix, e) is the changed part.
  size_t d = prefix > 0 ? prefix - 1 : 0;
  const size_t e = m - suffix;
  size_t f = std::min(e + 1, m);
  // A single empty line would give an empty quote, which the block checks
  // refuse on a non-empty file: quote one more neighbouring line instead.
  if (f == d + 1 && oldLines[d].empty()) {
    if (d > 0) {
      --d;
    } else if (f < m) {
      ++f;
    }
  }
  std::string replace;
  bool sep = false;
  appendLines(replace, oldLines, d, prefix, sep);
  appendLines(replace, newLines, prefix, n - suffix, sep);
  appendLines(replace, oldLines, e, f, sep);
  const auto line = static_cast<int64_t>(d + 1);
  const auto endLine = static_cast<int64_t>(f);
  return block(line, endLine, joinLines(oldLines, d, f), std::move(replace),
               replaceReason(line, endLine));
}

Result<std::vector<ChangeInput>> diffChanges(std::string_view current, std::string_view newText) {
  const std::string next = matchEOL(newText, current);
  if (next == current) return Fail(ErrNoDiff);

  if (current.empty()) {
    if (base::IsBlank(next)) return Fail(ErrNoDiff);
    if (moreCharsThan(next, kMaxReplaceChars)) return Fail(ErrWholeImportTooLarge);
    return std::vector<ChangeInput>{block(1, 1, "", next, "整篇导入：新建正文")};
  }
  if (next.empty()) {
    if (moreCharsThan(current, kMaxQuoteChars)) return Fail(ErrWholeImportTooLarge);
    const auto lines = static_cast<int64_t>(std::count(current.begin(), current.end(), '\n') + 1);
    return std::vector<ChangeInput>{
        block(1, lines, std::string(current), "", "整篇导入：清空正文")};
  }

  const std::vector<std::string_view> oldLines = splitLines(current);
  const std::vector<std::string_view> newLines = splitLines(next);
  const size_t m = oldLines.size();
  const size_t n = newLines.size();
  size_t p = 0;
  while (p < m && p < n && oldLines[p] == newLines[p]) ++p;
  size_t s = 0;
  while (s < m - p && s < n - p && oldLines[m - 1 - s] == newLines[n - 1 - s]) ++s;
  if (p + s >= m && p + s >= n) return Fail(ErrNoDiff);

  const Lines oldAll(oldLines);
  const Lines newAll(newLines);
  const std::vector<Hunk> hunks =
      diffHunks(oldAll.subspan(p, m - s - p), newAll.subspan(p, n - s - p));
  std::vector<ChangeInput> blocks;
  blocks.reserve(hunks.size());
  for (const Hunk& h : hunks) {
    std::optional<ChangeInput> c = hunkChange(oldAll, newAll, p, h);
    if (!c) {
      blocks.assign(1, wholeChange(oldAll, newAll, p, s));
      break;
    }
    blocks.push_back(std::move(*c));
  }

  // Only the two insertions around an unchanged first line may share a line;
  // a block that took in a neighbouring line or line break must not reach
  // into another block's line.
  for (size_t i = 1; i < blocks.size(); ++i) {
    const bool firstLinePair = blocks[i - 1].EndLine == 1 && blocks[i].EndLine == 1;
    if (blocks[i].Line <= blocks[i - 1].EndLine && !firstLinePair) {
      blocks.assign(1, wholeChange(oldAll, newAll, p, s));
      break;
    }
  }

  if (blocks.size() > kMaxBlocks) return Fail(ErrWholeImportTooLarge);
  for (const ChangeInput& c : blocks) {
    if (moreCharsThan(c.Quote, kMaxQuoteChars) || moreCharsThan(c.Replace, kMaxReplaceChars)) {
      return Fail(ErrWholeImportTooLarge);
    }
  }
  return blocks;
}

}  // namespace qo::review
