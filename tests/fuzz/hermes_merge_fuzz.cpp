// The merge of the server entry into Hermes's config.yaml: whatever the
// file holds, the merge refuses it with the merge error or gives a text that
// still parses as one YAML mapping, holds the entry under "mcp_servers", and
// keeps every other key and every other server as they were; merging the
// entry again changes nothing.
#include <yaml.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/json.h"
#include "fuzz.h"

namespace {

using qo::base::Json;

const std::string kBlock =
    "  quillorbit:\n"
    "    command: \"/opt/qo/quillorbit-mcp\"\n"
    "    args: []\n"
    "    env:\n"
    "      QUILLORBIT_TOKEN_FILE: \"/t/agt.token\"\n"
    "    enabled: true\n";

// A node as data: a scalar's text, a sequence's items, a mapping's pairs in
// order. Aliases are followed, within a budget (a file of nested aliases
// grows without bound): none when it is spent.
std::optional<Json> toJson(yaml_document_t* doc, yaml_node_t* node, size_t& budget, int depth) {
  if (node == nullptr || budget == 0 || depth > 64) return std::nullopt;
  --budget;
  switch (node->type) {
    case YAML_SCALAR_NODE:
      return Json(std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                              node->data.scalar.length));
    case YAML_SEQUENCE_NODE: {
      Json a = Json::array();
      for (auto* i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i) {
        auto v = toJson(doc, yaml_document_get_node(doc, *i), budget, depth + 1);
        if (!v) return std::nullopt;
        a.push_back(std::move(*v));
      }
      return Json{{"seq", a}};
    }
    case YAML_MAPPING_NODE: {
      Json m = Json::array();
      for (auto* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
        auto k = toJson(doc, yaml_document_get_node(doc, p->key), budget, depth + 1);
        auto v = toJson(doc, yaml_document_get_node(doc, p->value), budget, depth + 1);
        if (!k || !v) return std::nullopt;
        m.push_back(Json::array({std::move(*k), std::move(*v)}));
      }
      return Json{{"map", m}};
    }
    default:
      return std::nullopt;
  }
}

// The one document of text as data; none when it does not parse (or is too
// large to compare). empty: a text with no document at all.
struct Loaded {
  bool parsed = false;
  bool empty = false;
  std::optional<Json> root;
};

Loaded load(std::string_view text) {
  Loaded out;
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  yaml_document_t doc;
  if (yaml_parser_load(&parser, &doc)) {
    yaml_node_t* root = yaml_document_get_root_node(&doc);
    out.parsed = true;
    out.empty = root == nullptr;
    size_t budget = 100000;
    if (root != nullptr) out.root = toJson(&doc, root, budget, 0);
    yaml_document_delete(&doc);
    // A second document makes it no config file.
    yaml_document_t second;
    if (yaml_parser_load(&parser, &second)) {
      if (yaml_document_get_root_node(&second) != nullptr) out.parsed = false;
      yaml_document_delete(&second);
    } else {
      out.parsed = false;
    }
  }
  yaml_parser_delete(&parser);
  return out;
}

const Json* member(const Json& map, std::string_view key) {
  if (!map.is_object() || !map.contains("map")) return nullptr;
  const Json* found = nullptr;
  for (const auto& kv : map["map"]) {
    if (kv[0] == key) found = &kv[1];
  }
  return found;
}

// A mapping's pairs but those of key.
Json without(const Json& map, std::string_view key) {
  Json out = Json::array();
  for (const auto& kv : map["map"]) {
    if (kv[0] != key) out.push_back(kv);
  }
  return out;
}

bool isNullScalar(const Json* v) {
  return v == nullptr ||
         (v->is_string() && (*v == "" || *v == "~" || *v == "null" || *v == "Null" || *v == "NULL"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* p, size_t n) {
  std::string_view existing(reinterpret_cast<const char*>(p), n);
  auto merged = qo::agent::MergeHermesConfig(existing, kBlock);
  if (!merged) {
    QO_FUZZ_CHECK(qo::base::Is(merged.error(), qo::agent::ErrHermesMerge));
    return 0;
  }
  const Loaded before = load(existing);
  const Loaded after = load(*merged);
  // A failed check shows what the merge gave.
  if (!after.parsed || after.empty)
    std::fprintf(stderr, "merged text:\n%s\n-- end\n", merged->c_str());
  // A file the loader refuses as it stands (an anchor given twice, which the
  // event parser takes) is refused the same after the merge: the merge
  // keeps every other line. Any other is given back as one YAML document.
  if (!before.parsed) return 0;
  QO_FUZZ_CHECK(after.parsed && !after.empty);
  if (!before.root || !after.root) return 0;  // too large to compare here
  const Json& a = *after.root;
  QO_FUZZ_CHECK(a.contains("map"));
  const Json* servers = member(a, "mcp_servers");
  QO_FUZZ_CHECK(servers != nullptr && servers->contains("map"));
  const Json* entry = member(*servers, "quillorbit");
  QO_FUZZ_CHECK(entry != nullptr);
  const Json* command = member(*entry, "command");
  QO_FUZZ_CHECK(command != nullptr && *command == "/opt/qo/quillorbit-mcp");
  // Every other key, and every other server, as it was, in its order.
  const Json& b = *before.root;
  if (b.contains("map")) {
    QO_FUZZ_CHECK(without(a, "mcp_servers") == without(b, "mcp_servers"));
    const Json* old = member(b, "mcp_servers");
    if (old != nullptr && old->contains("map")) {
      QO_FUZZ_CHECK(without(*servers, "quillorbit") == without(*old, "quillorbit"));
    } else {
      QO_FUZZ_CHECK(isNullScalar(old));
      QO_FUZZ_CHECK((*servers)["map"].size() == 1);
    }
  } else {
    QO_FUZZ_CHECK(isNullScalar(&b));
  }
  // The entry in place already: the same text again.
  auto again = qo::agent::MergeHermesConfig(*merged, kBlock);
  if (!again || *again != *merged) {
    std::fprintf(stderr, "merged text:\n%s\n-- merged again:\n%s\n-- end\n", merged->c_str(),
                 again ? again->c_str() : again.error().message().c_str());
  }
  QO_FUZZ_CHECK(again.has_value() && *again == *merged);
  return 0;
}
