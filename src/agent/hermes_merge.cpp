// The server entry put into Hermes's config.yaml. The file is read with a
// YAML parser only to find where things are; the change is made in the text,
// so every other line (comments, anchors, quoting, line endings) stays as it
// was. The result is read back and compared with the original, all but the
// entry: a file that cannot be merged that way is refused, never rewritten.
#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <optional>
#include <set>

#include "agent/agent.h"
#include "base/text.h"

namespace qo::agent {

namespace {

constexpr std::string_view kSectionKey = "mcp_servers";
constexpr std::string_view kEntryKey = "quillorbit";
// Larger than any configuration file; a bigger one is not looked at.
constexpr size_t kMostBytes = size_t{16} << 20;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// One node of the file as the parser met it. Positions are byte offsets
// into the parsed text.
struct Node {
  enum Kind { kScalar, kAlias, kMapping, kSequence } kind = kScalar;
  bool flow = false;
  bool plain = false;  // a scalar written without quotes
  std::string value;   // a scalar's text, an alias's anchor
  std::string anchor;
  std::string tag;
  size_t start = 0;  // where the node begins (its anchor or tag included)
  size_t open = 0;   // a flow collection: just past its "{" or "["
  size_t end = 0;    // just past its last character
  size_t column = 0;
  std::vector<Node> items;  // a mapping: key, value, key, value, ...

  bool isNull() const {
    return kind == kScalar && plain && tag.empty() &&
           (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL");
  }
  bool isKey(std::string_view name) const { return kind == kScalar && value == name; }
  size_t pairs() const { return items.size() / 2; }
  // The value of each key named so, in order.
  std::vector<size_t> find(std::string_view name) const {
    std::vector<size_t> at;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      if (items[i].isKey(name)) at.push_back(i);
    }
    return at;
  }
};

struct Document {
  std::optional<Node> root;  // none: the file holds no node (only comments)
};

std::string str(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

// Byte offsets of the parser's character positions.
class Offsets {
 public:
  explicit Offsets(std::string_view text) {
    at_.reserve(text.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
      at_.push_back(i);
      size_t w = base::RuneWidth(p + i, p + text.size());
      i += w == 0 ? 1 : w;
    }
    at_.push_back(text.size());
  }
  size_t operator()(size_t index) const { return at_[std::min(index, at_.size() - 1)]; }

 private:
  std::vector<size_t> at_;
};

struct ParseFailure {
  std::string problem;
  size_t line = 0;
  size_t column = 0;
  bool documents = false;  // valid, but more than one document
};

// The single document of text, or why it cannot be read.
std::expected<Document, ParseFailure> parse(std::string_view text) {
  const Offsets at(text);
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  Document doc;
  std::vector<Node> open;  // the collections being read
  int documents = 0;
  std::optional<ParseFailure> failed;
  // The parser leaves aliases unchecked; a loader refuses one whose anchor
  // did not come before it.
  std::set<std::string> anchors;
  auto place = [&](Node n) {
    if (!n.anchor.empty()) anchors.insert(n.anchor);
    if (open.empty()) {
      doc.root = std::move(n);
    } else {
      open.back().items.push_back(std::move(n));
    }
  };
  for (bool done = false; !done && !failed;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      failed = ParseFailure{parser.problem != nullptr ? parser.problem : "unreadable",
                            parser.problem_mark.line + 1, parser.problem_mark.column + 1};
      break;
    }
    const size_t start = at(ev.start_mark.index);
    const size_t end = at(ev.end_mark.index);
    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) failed = ParseFailure{.documents = true};
        break;
      case YAML_SCALAR_EVENT: {
        Node n{.kind = Node::kScalar,
               .plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE,
               .value = std::string(reinterpret_cast<const char*>(ev.data.scalar.value),
                                    ev.data.scalar.length),
               .anchor = str(ev.data.scalar.anchor),
               .tag = str(ev.data.scalar.tag),
               .start = start,
               .end = end,
               .column = ev.start_mark.column};
        place(std::move(n));
        break;
      }
      case YAML_ALIAS_EVENT:
        if (!anchors.contains(str(ev.data.alias.anchor))) {
          failed = ParseFailure{"found undefined alias", ev.start_mark.line + 1,
                                ev.start_mark.column + 1};
          break;
        }
        place(Node{.kind = Node::kAlias,
                   .value = str(ev.data.alias.anchor),
                   .start = start,
                   .end = end,
                   .column = ev.start_mark.column});
        break;
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT: {
        const bool mapping = ev.type == YAML_MAPPING_START_EVENT;
        const bool flow = mapping ? ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                  : ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
        open.push_back(Node{
            .kind = mapping ? Node::kMapping : Node::kSequence,
            .flow = flow,
            .anchor = str(mapping ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor),
            .tag = str(mapping ? ev.data.mapping_start.tag : ev.data.sequence_start.tag),
            .start = start,
            .open = end,
            .end = end,
            .column = ev.end_mark.column});
        if (!open.back().anchor.empty()) anchors.insert(open.back().anchor);
        break;
      }
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT: {
        Node n = std::move(open.back());
        open.pop_back();
        // A block collection ends where the next token begins, past any
        // comments and blank lines: its own end is its last item's.
        n.end = n.flow ? end : (n.items.empty() ? n.open : n.items.back().end);
        if (!n.flow && !n.items.empty()) n.column = n.items.front().column;
        place(std::move(n));
        break;
      }
      default:
        break;
    }
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  if (failed) return std::unexpected(*failed);
  return doc;
}

// Equal as data: kinds, scalar texts, anchors, tags and items; how they are
// written (quotes, flow or block) does not count.
bool same(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.value != b.value || a.anchor != b.anchor || a.tag != b.tag ||
      a.items.size() != b.items.size()) {
    return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  return true;
}

std::string_view trimLineBreaks(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Just past the line break that ends the line holding pos (the text's end
// when that line has none).
size_t nextLine(std::string_view text, size_t pos) {
  const size_t nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

size_t lineStart(std::string_view text, size_t pos) {
  const size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

// Where a value's written text ends: a value left empty has none of its own
// (the parser places it where the next token starts), so its key's end.
size_t contentEnd(const Node& key, const Node& value) {
  if (value.kind == Node::kScalar && value.start == value.end) return key.end;
  return std::max(key.end, value.end);
}

// The indentation step the file uses for a mapping inside a mapping, when
// it shows one.
std::optional<size_t> stepIn(const Node& m) {
  if (m.kind != Node::kMapping || m.flow) return std::nullopt;
  for (size_t i = 1; i < m.items.size(); i += 2) {
    const Node& v = m.items[i];
    if (v.kind == Node::kMapping && !v.flow && !v.items.empty() && v.column > m.column) {
      return v.column - m.column;
    }
  }
  for (size_t i = 1; i < m.items.size(); i += 2) {
    if (auto s = stepIn(m.items[i])) return s;
  }
  return std::nullopt;
}

base::Error refuse(std::string_view why) { return base::Error::WithDetail(ErrHermesMerge, why); }

// The server entry the block holds: its lines, and its value as the parser
// reads it (for the check) and as flow text (for a file in flow style).
struct Entry {
  std::vector<std::string> lines;
  size_t indent = 0;  // the first line's
  Node value;
  std::string flow;
};

std::string flowText(const Node& n, std::string_view src) {
  if (n.kind == Node::kScalar || n.kind == Node::kAlias) {
    return std::string(src.substr(n.start, n.end - n.start));
  }
  const bool mapping = n.kind == Node::kMapping;
  std::string out(mapping ? "{" : "[");
  for (size_t i = 0; i < n.items.size(); ++i) {
    if (i > 0) out += mapping && i % 2 == 1 ? ": " : ", ";
    out += flowText(n.items[i], src);
  }
  out += mapping ? "}" : "]";
  return out;
}

base::Result<Entry> readEntry(std::string_view block) {
  Entry e;
  for (auto& line : base::Split(block, "\n")) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    e.lines.push_back(std::move(line));
  }
  e.indent = e.lines.front().find_first_not_of(' ');
  const std::string text = fmt::format("{}:\n{}\n", kSectionKey, block);
  auto doc = parse(text);
  if (!doc || !doc->root || doc->root->kind != Node::kMapping || doc->root->pairs() != 1 ||
      doc->root->items[1].kind != Node::kMapping) {
    return base::Fail(refuse("服务段不是合法的 YAML"));
  }
  const Node& section = doc->root->items[1];
  const auto at = section.find(kEntryKey);
  if (at.size() != 1 || section.pairs() != 1 || e.indent == std::string::npos) {
    return base::Fail(refuse("服务段应当只有一个 quillorbit 条目"));
  }
  e.value = section.items[at[0] + 1];
  e.flow = flowText(e.value, text);
  return e;
}

// The entry's lines with its key at indent, nested lines one step deeper
// per level (the block's own levels are two blanks apart).
std::string entryText(const Entry& e, size_t indent, size_t step, std::string_view eol) {
  std::string out;
  for (const auto& line : e.lines) {
    if (base::IsBlank(line)) {
      out += eol;
      continue;
    }
    const size_t own = line.find_first_not_of(' ');
    const size_t rel = own > e.indent ? own - e.indent : 0;
    out.append(indent + (rel % 2 == 0 ? rel / 2 * step : rel), ' ');
    out.append(line, own);
    out += eol;
  }
  return out;
}

// text with what inserted at pos, on a line of its own when pos is the end
// of a last line without a line break.
std::string insertAt(std::string_view text, size_t pos, std::string_view what,
                     std::string_view eol) {
  std::string out(text.substr(0, pos));
  if (pos == text.size() && !out.empty() && out.back() != '\n') out += eol;
  out += what;
  out += text.substr(pos);
  return out;
}

// The file's text with the entry put into place; the positions come from
// doc, which was read from text.
base::Result<std::string> splice(std::string_view text, const Document& doc, const Entry& entry,
                                 std::string_view eol) {
  const std::string flowEntry = fmt::format("{}: {}", kEntryKey, entry.flow);
  auto appendSection = [&](size_t column, size_t step) {
    return fmt::format("{}{}{}{}{}:{}{}", trimLineBreaks(text), eol, eol, std::string(column, ' '),
                       kSectionKey, eol, entryText(entry, column + step, step, eol));
  };
  if (!doc.root) return appendSection(0, 2);
  const Node& root = *doc.root;
  if (root.kind != Node::kMapping) return base::Fail(refuse("顶层不是映射"));
  const size_t step = stepIn(root).value_or(2);
  const auto sections = root.find(kSectionKey);
  if (sections.size() > 1) return base::Fail(refuse("mcp_servers 出现了不止一次"));
  if (sections.empty()) {
    // Keys merged in from elsewhere may hold a section that a new one
    // would hide.
    if (!root.find("<<").empty()) {
      return base::Fail(refuse("顶层用了合并键 <<，mcp_servers 可能来自别处"));
    }
    if (!root.flow) return appendSection(root.column, step);
    return insertAt(
        text, root.open,
        fmt::format("{}: {{{}}}{}", kSectionKey, flowEntry, root.items.empty() ? "" : ", "), eol);
  }
  const Node& key = root.items[sections[0]];
  const Node& value = root.items[sections[0] + 1];
  // An empty section (nothing, "~", "{}") takes the entry as its first line.
  auto fillSection = [&](size_t from, size_t to) {
    // Blanks left at the end of the line go with the value.
    if (to == text.size() || text[to] == '\n' || text[to] == '\r') {
      while (from > key.end && (text[from - 1] == ' ' || text[from - 1] == '\t')) --from;
    }
    std::string out(text.substr(0, from));
    out += text.substr(to);
    return insertAt(out, nextLine(out, key.end), entryText(entry, key.column + step, step, eol),
                    eol);
  };
  if (value.isNull()) {
    if (!root.flow) return fillSection(value.start, value.end);
    std::string out(text.substr(0, value.start));
    out += fmt::format("{{{}}}", flowEntry);
    out += text.substr(value.end);
    return out;
  }
  if (value.kind != Node::kMapping) return base::Fail(refuse("mcp_servers 的值不是映射"));
  const auto entries = value.find(kEntryKey);
  if (entries.size() > 1) return base::Fail(refuse("mcp_servers 里的 quillorbit 出现了不止一次"));
  if (value.flow) {
    if (value.items.empty() && !root.flow) return fillSection(value.open - 1, value.end);
    if (entries.empty()) {
      return insertAt(text, value.open,
                      fmt::format("{}{}", flowEntry, value.items.empty() ? "" : ", "), eol);
    }
    const Node& k = value.items[entries[0]];
    const Node& v = value.items[entries[0] + 1];
    std::string out(text.substr(0, k.start));
    out += flowEntry;
    out += text.substr(contentEnd(k, v));
    return out;
  }
  const size_t inner = stepIn(value).value_or(step);
  if (entries.empty()) {
    return insertAt(text, nextLine(text, key.end), entryText(entry, value.column, inner, eol), eol);
  }
  // The old entry, from its key's line to the end of the line its value
  // ends on, gives way to the new one.
  const Node& k = value.items[entries[0]];
  const Node& v = value.items[entries[0] + 1];
  const size_t from = lineStart(text, k.start);
  if (!base::IsBlank(text.substr(from, k.start - from))) {
    return base::Fail(refuse("已有的 quillorbit 条目不是独占一行的写法"));
  }
  // A block text ends at the start of the line after it.
  const size_t last = contentEnd(k, v);
  const size_t to = last > 0 && text[last - 1] == '\n' ? last : nextLine(text, last);
  std::string out(text.substr(0, from));
  out += entryText(entry, k.column, inner, eol);
  // Comment lines among the old entry's lines stay, after the new one.
  for (size_t at = from; at < to;) {
    const size_t next = nextLine(text, at);
    const std::string_view line = text.substr(at, next - at);
    if (base::TrimSpace(line).starts_with('#')) {
      out += line;
      if (!line.ends_with('\n')) out += eol;
    }
    at = next;
  }
  out += text.substr(to);
  return out;
}

// Whether an alias anywhere under n names anchor.
bool aliases(const Node& n, std::string_view anchor) {
  if (n.kind == Node::kAlias) return n.value == anchor;
  for (const Node& item : n.items) {
    if (aliases(item, anchor)) return true;
  }
  return false;
}

// Whether merged holds the original data with the entry in place and
// nothing else changed.
bool verify(const Document& before, std::string_view merged, const Entry& entry) {
  auto after = parse(merged);
  if (!after || !after->root || after->root->kind != Node::kMapping) return false;
  Node now = *after->root;
  const auto ns = now.find(kSectionKey);
  if (ns.size() != 1) return false;
  Node& section = now.items[ns[0] + 1];
  if (section.kind != Node::kMapping) return false;
  const auto ne = section.find(kEntryKey);
  if (ne.size() != 1 || !same(section.items[ne[0] + 1], entry.value)) return false;
  auto erasePair = [](Node& m, size_t at) {
    m.items.erase(m.items.begin() + static_cast<std::ptrdiff_t>(at),
                  m.items.begin() + static_cast<std::ptrdiff_t>(at + 2));
  };
  erasePair(section, ne[0]);
  Node was = before.root ? *before.root : Node{.kind = Node::kMapping};
  const auto os = was.find(kSectionKey);
  if (os.empty()) {
    if (!section.items.empty()) return false;
    erasePair(now, ns[0]);
  } else {
    Node& old = was.items[os[0] + 1];
    // An alias of the section would take the new entry with it, changing
    // the key that holds the alias.
    if (!old.anchor.empty() && aliases(was, old.anchor)) return false;
    if (old.isNull()) old = Node{.kind = Node::kMapping, .anchor = old.anchor, .tag = old.tag};
    if (const auto oe = old.find(kEntryKey); !oe.empty()) erasePair(old, oe[0]);
  }
  return same(was, now);
}

}  // namespace

base::Result<std::string> MergeHermesConfig(std::string_view existing, std::string_view block) {
  block = trimLineBreaks(block);
  if (block.empty()) return std::string(existing);
  auto entry = readEntry(block);
  if (!entry) return base::Fail(entry.error());
  if (base::IsBlank(existing)) return fmt::format("{}:\n{}\n", kSectionKey, block);
  if (existing.size() > kMostBytes) return base::Fail(refuse("文件过大"));
  const std::string_view bom = existing.starts_with(kBOM) ? kBOM : std::string_view();
  const std::string_view text = existing.substr(bom.size());
  // The file's own line ending is its first one: a CR LF further down (a
  // kept block scalar's last break, say) must not turn a merge already in
  // place into a different text.
  const size_t firstBreak = text.find_first_of("\r\n");
  const std::string_view eol =
      firstBreak != std::string_view::npos && text.substr(firstBreak, 2) == "\r\n" ? "\r\n" : "\n";
  auto doc = parse(text);
  if (!doc && doc.error().documents) return base::Fail(refuse("文件里有不止一个 YAML 文档"));
  if (!doc) {
    return base::Fail(
        refuse(fmt::format("不是合法的 YAML（第 {} 行第 {} 列：{}）", doc.error().line,
                           doc.error().column, doc.error().problem)));
  }
  auto merged = splice(text, *doc, *entry, eol);
  if (!merged) return base::Fail(merged.error());
  // The text ends with one line ending; where the blank lines at its end
  // are part of a value, they stay.
  std::string tidy = std::string(trimLineBreaks(*merged)) + std::string(eol);
  std::string kept = *merged;
  if (!kept.ends_with('\n')) kept += eol;
  for (const std::string* candidate : {&tidy, &kept}) {
    if (verify(*doc, *candidate, *entry)) return std::string(bom) + *candidate;
  }
  return base::Fail(refuse("合并后的文件读回时与原文件不符"));
}

}  // namespace qo::agent
