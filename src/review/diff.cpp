// The whole-text diff: a new text of a single-file target becomes change
// blocks on the current text, one per hunk of a line-based
// longest-common-subsequence diff, each quoting the old lines it replaces so
// that it passes the same checks as blocks an agent sends.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>

#include "base/text.h"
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
  size_t count = 1;
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    ++count;
  }
  lines.reserve(count);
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

namespace {

// Lines as small integers: equal lines get equal ids, so that the table and
// the anchor search compare numbers.
struct LineIds {
  std::vector<uint32_t> a;         // old middle
  std::vector<uint32_t> b;         // new middle
  std::vector<uint32_t> oldCount;  // per id: occurrences in the old middle
  std::vector<uint32_t> newCount;
  std::vector<uint32_t> oldAt;  // per id: its (last) position in the old middle
};

LineIds lineIds(Lines oldMid, Lines newMid) {
  LineIds ids;
  // An open-addressing table of ids by line, at most half full: a node per
  // line, as a hash map makes, costs more than the diff itself on a text of
  // a million lines. Ids go to lines in the order they first appear.
  const size_t total = oldMid.size() + newMid.size();
  size_t mask = 15;
  while (mask < total * 2) mask = mask * 2 + 1;
  constexpr uint32_t kFree = UINT32_MAX;
  std::vector<uint32_t> slots(mask + 1, kFree);
  std::vector<std::string_view> texts;  // per id
  std::vector<size_t> hashes;           // per id
  // Room for a distinct id per line: growing these one by one would copy
  // them over and over on a text of a million lines.
  texts.reserve(total);
  hashes.reserve(total);
  ids.oldCount.reserve(total);
  ids.newCount.reserve(total);
  ids.oldAt.reserve(total);
  auto idOf = [&](std::string_view line) {
    const size_t h = std::hash<std::string_view>{}(line);
    for (size_t k = h & mask;; k = (k + 1) & mask) {
      const uint32_t id = slots[k];
      if (id == kFree) {
        const auto fresh = static_cast<uint32_t>(texts.size());
        slots[k] = fresh;
        texts.push_back(line);
        hashes.push_back(h);
        ids.oldCount.push_back(0);
        ids.newCount.push_back(0);
        ids.oldAt.push_back(0);
        return fresh;
      }
      if (hashes[id] == h && texts[id] == line) return id;
    }
  };
  ids.a.resize(oldMid.size());
  ids.b.resize(newMid.size());
  for (size_t i = 0; i < oldMid.size(); ++i) {
    const uint32_t id = idOf(oldMid[i]);
    ids.a[i] = id;
    ++ids.oldCount[id];
    ids.oldAt[id] = static_cast<uint32_t>(i);
  }
  for (size_t j = 0; j < newMid.size(); ++j) {
    const uint32_t id = idOf(newMid[j]);
    ids.b[j] = id;
    ++ids.newCount[id];
  }
  return ids;
}

// The hunks of a[0, m) against b[0, n) from the longest-common-subsequence
// table, appended to out with the offsets added.
void tableHunks(const uint32_t* a, size_t m, const uint32_t* b, size_t n, size_t oldOff,
                size_t newOff, std::vector<Hunk>& out) {
  // table[i][j]: the longest common subsequence of a[i..] and b[j..].
  const size_t w = n + 1;
  std::vector<uint32_t> table((m + 1) * w, 0);
  auto at = [&table, w](size_t i, size_t j) -> uint32_t& { return table[i * w + j]; };
  for (size_t i = m; i-- > 0;) {
    for (size_t j = n; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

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
    out.push_back(Hunk{oldOff + i, oldOff + k, newOff + j, newOff + l});
    i = k;
    j = l;
  }
}

bool tableFits(size_t m, size_t n) { return static_cast<uint64_t>(m) * n <= kMaxDiffTableCells; }

// The hunks of old [i0, i1) against new [j0, j1), diffed as a text of its own:
// the common ends are cut off, then the table runs on what is left, or the
// rest is one hunk when its table would pass the cap. Nothing when the two
// stretches are equal.
std::optional<DiffRegion> gapRegion(const LineIds& ids, size_t i0, size_t i1, size_t j0,
                                    size_t j1) {
  while (i0 < i1 && j0 < j1 && ids.a[i0] == ids.b[j0]) {
    ++i0;
    ++j0;
  }
  while (i0 < i1 && j0 < j1 && ids.a[i1 - 1] == ids.b[j1 - 1]) {
    --i1;
    --j1;
  }
  if (i0 == i1 && j0 == j1) return std::nullopt;
  DiffRegion r{Hunk{i0, i1, j0, j1}, {}};
  if (i0 == i1 || j0 == j1 || !tableFits(i1 - i0, j1 - j0)) {
    r.hunks.push_back(r.span);
  } else {
    tableHunks(ids.a.data() + i0, i1 - i0, ids.b.data() + j0, j1 - j0, i0, j0, r.hunks);
  }
  return r;
}

// The lines that occur exactly once in each middle, as (old, new) position
// pairs, thinned to the longest chain that rises in both (patience sorting).
std::vector<std::pair<size_t, size_t>> uniqueAnchors(const LineIds& ids) {
  std::vector<std::pair<size_t, size_t>> pairs;  // in new order
  for (size_t j = 0; j < ids.b.size(); ++j) {
    const uint32_t id = ids.b[j];
    if (ids.oldCount[id] == 1 && ids.newCount[id] == 1) pairs.emplace_back(ids.oldAt[id], j);
  }
  // The longest chain whose old positions rise: tails[k] is the pair that
  // ends the best chain of length k + 1 found so far.
  std::vector<size_t> tails;
  std::vector<size_t> before(pairs.size(), SIZE_MAX);
  for (size_t p = 0; p < pairs.size(); ++p) {
    auto it = std::lower_bound(tails.begin(), tails.end(), pairs[p].first,
                               [&](size_t t, size_t old) { return pairs[t].first < old; });
    if (it != tails.begin()) before[p] = *std::prev(it);
    if (it == tails.end()) {
      tails.push_back(p);
    } else {
      *it = p;
    }
  }
  std::vector<std::pair<size_t, size_t>> chain(tails.size());
  size_t p = tails.empty() ? SIZE_MAX : tails.back();
  for (size_t k = chain.size(); k-- > 0; p = before[p]) chain[k] = pairs[p];
  return chain;
}

}  // namespace

std::vector<DiffRegion> diffRegions(Lines oldMid, Lines newMid) {
  const size_t m = oldMid.size();
  const size_t n = newMid.size();
  if (m == 0 && n == 0) return {};
  const Hunk whole{0, m, 0, n};
  if (m == 0 || n == 0) return {DiffRegion{whole, {whole}}};
  const LineIds ids = lineIds(oldMid, newMid);
  if (tableFits(m, n)) {
    DiffRegion r{whole, {}};
    tableHunks(ids.a.data(), m, ids.b.data(), n, 0, 0, r.hunks);
    return {r};
  }

  // Too large for one table: the lines both middles share exactly once, in
  // the same order, split them into stretches that are diffed one by one.
  // (Only here: anchors can pair other lines than the table would, so where
  // the whole table fits it alone decides.)
  std::vector<DiffRegion> regions;
  size_t i = 0;
  size_t j = 0;
  auto gap = [&](size_t iEnd, size_t jEnd) {
    if (auto r = gapRegion(ids, i, iEnd, j, jEnd)) regions.push_back(std::move(*r));
  };
  for (const auto& [ai, bj] : uniqueAnchors(ids)) {
    gap(ai, bj);
    i = ai + 1;
    j = bj + 1;
  }
  gap(m, n);
  return regions;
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

ChangeInput wholeChange(Lines oldLines, Lines newLines, size_t prefix, const Hunk& region) {
  const size_t m = oldLines.size();
  // 0-based: the block covers old lines [d, f); old [b, e) becomes new [nb, ne).
  const size_t b = prefix + region.oldStart;
  const size_t e = prefix + region.oldEnd;
  size_t d = b > 0 ? b - 1 : 0;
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
  appendLines(replace, oldLines, d, b, sep);
  appendLines(replace, newLines, prefix + region.newStart, prefix + region.newEnd, sep);
  appendLines(replace, oldLines, e, f, sep);
  const auto line = static_cast<int64_t>(d + 1);
  const auto endLine = static_cast<int64_t>(f);
  return block(line, endLine, joinLines(oldLines, d, f), std::move(replace),
               replaceReason(line, endLine));
}

namespace {

// Only the two insertions around an unchanged first line may share a line;
// a block that took in a neighbouring line or line break must not reach into
// another block's line.
bool overlaps(const ChangeInput& before, const ChangeInput& after) {
  const bool firstLinePair = before.EndLine == 1 && after.EndLine == 1;
  return after.Line <= before.EndLine && !firstLinePair;
}

// The blocks of one region's hunks; the region as one block when a hunk
// gives none or two of them overlap.
std::vector<ChangeInput> regionBlocks(Lines oldAll, Lines newAll, size_t prefix,
                                      const DiffRegion& r) {
  std::vector<ChangeInput> blocks;
  blocks.reserve(r.hunks.size());
  for (const Hunk& h : r.hunks) {
    std::optional<ChangeInput> c = hunkChange(oldAll, newAll, prefix, h);
    if (!c || (!blocks.empty() && overlaps(blocks.back(), *c))) {
      return {wholeChange(oldAll, newAll, prefix, r.span)};
    }
    blocks.push_back(std::move(*c));
  }
  return blocks;
}

}  // namespace

Result<std::vector<ChangeInput>> diffChanges(std::string_view current, std::string_view newText) {
  // Line endings only need rewriting where either text has a carriage
  // return; else the new text is taken as it is, not copied.
  std::string rewritten;
  std::string_view next = newText;
  if (newText.find('\r') != std::string_view::npos ||
      current.find("\r\n") != std::string_view::npos) {
    rewritten = matchEOL(newText, current);
    next = rewritten;
  }
  if (next == current) return Fail(ErrNoDiff);

  if (current.empty()) {
    if (base::IsBlank(next)) return Fail(ErrNoDiff);
    if (moreCharsThan(next, kMaxReplaceChars)) return Fail(ErrWholeImportTooLarge);
    return std::vector<ChangeInput>{block(1, 1, "", std::string(next), "整篇导入：新建正文")};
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
  const std::vector<DiffRegion> regions =
      diffRegions(oldAll.subspan(p, m - s - p), newAll.subspan(p, n - s - p));
  // Each region's blocks in turn. Where they would reach into the previous
  // region's, the two regions and what lies between become one block.
  struct Placed {
    Hunk span;
    size_t first;  // index of its first block
  };
  std::vector<Placed> placed;
  std::vector<ChangeInput> blocks;
  for (const DiffRegion& r : regions) {
    std::vector<ChangeInput> own = regionBlocks(oldAll, newAll, p, r);
    Hunk span = r.span;
    while (!placed.empty() && overlaps(blocks.back(), own.front())) {
      span =
          Hunk{placed.back().span.oldStart, span.oldEnd, placed.back().span.newStart, span.newEnd};
      blocks.resize(placed.back().first);
      placed.pop_back();
      own.assign(1, wholeChange(oldAll, newAll, p, span));
    }
    placed.push_back(Placed{span, blocks.size()});
    for (ChangeInput& c : own) blocks.push_back(std::move(c));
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
