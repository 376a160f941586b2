// A tool's arguments described once, as a record of Arg members with a
// Fields() list: each field names the argument's key and member, and what
// its input schema says beyond the type (which the member's type gives).
// The catalogue's input schema and the tool's reading of its arguments both
// come from that list, and a tool forwards an argument under the key it was
// read by.
//
//   struct claimArgs {
//     Arg<std::string> BatchID;
//     Arg<int64_t> TTL;
//     static constexpr auto Fields() {
//       using R = claimArgs;
//       return std::tuple{arg("batch_id", &R::BatchID, {.description = "…", .required = true}),
//                         arg("ttl_sec", &R::TTL, {.minimum = 60, .maximum = 3600})};
//     }
//   };
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "agentmcp/internal.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"

namespace qo::agentmcp {

// One argument as the call gave it: the key it was read by and its value in
// the call's arguments (which outlive the tool), none when the key is absent.
// T is what the schema offers: std::string, int64_t or std::vector<Json> (a
// list).
template <typename T>
struct Arg {
  const char* key = nullptr;
  const Json* value = nullptr;

  bool present() const { return value != nullptr; }
  // Present and not null.
  bool given() const { return value != nullptr && !value->is_null(); }
  // The value trimmed when it is a string; "" otherwise.
  std::string text() const requires std::same_as<T, std::string> { return argText(value); }
  // A number truncated toward zero; see argInteger.
  ArgInt integer() const requires std::same_as<T, int64_t> { return argInteger(value); }
  // The value itself, for a body that forwards it whole (present only). The
  // arguments belong to the call (Session::Call takes them by value), so it
  // is moved out rather than copied: a whole new text can be tens of
  // megabytes.
  Json take() const { return std::move(*const_cast<Json*>(value)); }
  // Into a request body as given, unless null or a blank string.
  void copyTo(Json& body) const {
    if (!given()) return;
    if (value->is_string() && base::IsBlank(value->get_ref<const std::string&>())) return;
    body[key] = *value;
  }
};

// What an argument's schema says beyond its type. more gives the rest of a
// property that needs it (a list's items and bounds), for the tool's block
// limit.
struct ArgSchema {
  const char* description = nullptr;
  bool required = false;
  std::optional<int64_t> minimum;
  std::optional<int64_t> maximum;
  std::optional<int64_t> minLength;
  Json (*more)(int limit) = nullptr;
};

template <typename R, typename M>
struct ArgField : base::Field<R, M> {
  ArgSchema schema;
};

template <typename R, typename T>
constexpr ArgField<R, Arg<T>> arg(const char* key, Arg<T> R::*member, ArgSchema schema = {}) {
  return {{key, member}, schema};
}

namespace detail {

template <typename T>
constexpr const char* schemaType() {
  if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, int64_t>) {
    return "integer";
  } else {
    static_assert(std::same_as<T, std::vector<Json>>,
                  "an argument is a text, an integer or a list");
    return "array";
  }
}

template <typename R, typename T>
void addProperty(Json& props, Json& required, const ArgField<R, Arg<T>>& f, int limit) {
  const ArgSchema& s = f.schema;
  Json p = s.more != nullptr ? s.more(limit) : Json::object();
  p["type"] = schemaType<T>();
  if (s.description != nullptr) p["description"] = s.description;
  if (s.minimum) p["minimum"] = *s.minimum;
  if (s.maximum) p["maximum"] = *s.maximum;
  if (s.minLength) p["minLength"] = *s.minLength;
  props[f.name] = std::move(p);
  if (s.required) required.push_back(f.name);
}

inline const Json* argValue(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace detail

// The arguments of a call, each member pointing into args.
template <typename R>
R ReadArgs(const Json& args) {
  R out;
  std::apply(
      [&](const auto&... f) {
        ((out.*(f.member) = {f.name, detail::argValue(args, f.name)}), ...);
      },
      R::Fields());
  return out;
}

// The input schema of R: an object of exactly its arguments, the required
// ones in the list's order, every object's keys sorted.
template <typename R>
Json ArgsSchema(int limit = 0) {
  Json props = Json::object();
  Json required = Json::array();
  std::apply([&](const auto&... f) { (detail::addProperty(props, required, f, limit), ...); },
             R::Fields());
  Json s{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return sortKeys(s);
}

// ---------------------------------------------------------------- the tools' arguments

// The longest wait qo_wait offers, in seconds.
inline constexpr int64_t kWaitMax = 900;

struct noArgs {
  static constexpr auto Fields() { return std::tuple{}; }
};

struct batchesArgs {
  Arg<std::string> Path;
  static constexpr auto Fields() {
    return std::tuple{arg("path", &batchesArgs::Path, {.description = "可选：按评审对象路径过滤"})};
  }
};

struct claimArgs {
  Arg<std::string> BatchID;
  Arg<int64_t> TTL;
  static constexpr auto Fields() {
    using R = claimArgs;
    return std::tuple{
        arg("batch_id", &R::BatchID, {.description = "批次 ID（batch_ 开头）", .required = true}),
        arg("ttl_sec", &R::TTL,
            {.description = "租约时长，默认 900", .minimum = 60, .maximum = 3600})};
  }
};

struct releaseArgs {
  Arg<std::string> LeaseID;
  Arg<std::string> BatchID;
  static constexpr auto Fields() {
    using R = releaseArgs;
    return std::tuple{
        arg("lease_id", &R::LeaseID, {.description = "要交还的租约 ID"}),
        arg("batch_id", &R::BatchID, {.description = "或按批次交还本档案在该批次的租约"})};
  }
};

struct ticketArgs {
  Arg<std::string> Batch;
  Arg<std::string> LeaseID;
  Arg<int64_t> Limit;
  static constexpr auto Fields() {
    using R = ticketArgs;
    return std::tuple{
        arg("batch", &R::Batch, {.description = "批次 ID", .required = true}),
        arg("lease_id", &R::LeaseID, {.description = "qo_claim 返回的租约 ID", .required = true}),
        arg("limit", &R::Limit, {.description = "本次最多要几块（不超过档案上限）", .minimum = 1})};
  }
};

struct sourceArgs {
  Arg<std::string> Path;
  Arg<int64_t> Version;
  static constexpr auto Fields() {
    using R = sourceArgs;
    return std::tuple{
        arg("path", &R::Path, {.description = "工单里的 doc_id，原样复制", .required = true}),
        arg("version", &R::Version, {.description = "0 或缺省 = 当前版本", .minimum = 0})};
  }
};

// The proposal's own fields are described by the proposal file's schema
// (the agent skill's), which the catalogue takes them from; "agent" and
// "agent_name" are accepted there and not forwarded: the server names the
// submitter from the agent's profile.
struct proposeArgs {
  Arg<std::string> BatchID;
  Arg<std::vector<Json>> Changes;
  Arg<std::string> ProposalID;
  Arg<std::string> LeaseID;
  Arg<std::string> BaseChecksum;
  Arg<std::string> Note;
  Arg<std::string> Agent;
  Arg<std::string> AgentName;
  static constexpr auto Fields() {
    using R = proposeArgs;
    return std::tuple{
        arg("batch_id", &R::BatchID, {.required = true}),
        arg("changes", &R::Changes, {.required = true}),
        arg("proposal_id", &R::ProposalID, {.description = "多轮重提时填上一轮提案 ID"}),
        arg("lease_id", &R::LeaseID, {.description = "领工单时的租约；带上会自动续期"}),
        arg("base_checksum", &R::BaseChecksum),
        arg("note", &R::Note),
        arg("agent", &R::Agent),
        arg("agent_name", &R::AgentName)};
  }
};

// One block of a revision's changes; read by the server, not by the tool.
struct revisionChangeArgs {
  Arg<int64_t> Line;
  Arg<int64_t> EndLine;
  Arg<std::string> Quote;
  Arg<std::string> Replace;
  Arg<std::string> Reason;
  Arg<std::string> File;
  Arg<std::string> OpinionID;
  static constexpr auto Fields() {
    using R = revisionChangeArgs;
    return std::tuple{
        arg("line", &R::Line, {.required = true, .minimum = 1}),
        arg("end_line", &R::EndLine, {.required = true, .minimum = 1}),
        arg("quote", &R::Quote, {.required = true, .minLength = 1}),
        arg("replace", &R::Replace, {.required = true}),
        arg("reason", &R::Reason, {.required = true, .minLength = 1}),
        arg("file", &R::File, {.description = "目录目标必填：目录内相对路径"}),
        arg("opinion_id", &R::OpinionID, {.description = "可选：若该块对应某条批注就带上"})};
  }
};

struct revisionArgs {
  Arg<std::string> Path;
  Arg<std::string> Summary;
  Arg<std::string> BaseChecksum;
  Arg<std::string> ProposalID;
  Arg<std::vector<Json>> Changes;
  Arg<std::string> Content;
  static constexpr auto Fields() {
    using R = revisionArgs;
    return std::tuple{
        arg("path", &R::Path, {.description = "评审对象路径（docID）", .required = true}),
        arg("summary", &R::Summary,
            {.description = "本轮修订摘要", .required = true, .minLength = 1}),
        arg("base_checksum", &R::BaseChecksum, {.description = "当前正文 sha256；过期会被拒绝"}),
        arg("proposal_id", &R::ProposalID, {.description = "多轮重提时填上一轮 revision_id"}),
        arg("changes", &R::Changes,
            {.description = "逐块补丁；与 content 二选一",
             .more =
                 [](int limit) {
                   return Json{{"minItems", 1},
                               {"maxItems", limit},
                               {"items", ArgsSchema<revisionChangeArgs>()}};
                 }}),
        arg("content", &R::Content,
            {.description = "整篇新正文（单文件目标）；服务端自动与当前正文做行级 "
                            "diff，拆成逐块变更。与 changes 二选一"})};
  }
};

struct revisionStatusArgs {
  Arg<std::string> Path;
  Arg<std::string> RevisionID;
  static constexpr auto Fields() {
    using R = revisionStatusArgs;
    return std::tuple{
        arg("path", &R::Path, {.description = "评审对象路径", .required = true}),
        arg("revision_id", &R::RevisionID,
            {.description = "qo_submit_revision 返回的 revision_id", .required = true})};
  }
};

// One item of a result; read by the server, not by the tool.
struct resultItemArgs {
  Arg<std::string> OpinionID;
  Arg<std::string> Status;
  Arg<std::string> Note;
  static constexpr auto Fields() {
    using R = resultItemArgs;
    return std::tuple{
        arg("opinion_id", &R::OpinionID, {.required = true}),
        arg("status", &R::Status,
            {.required = true,
             .more =
                 [](int) {
                   return Json{{"enum", {"fixed", "clarify", "unprocessable", "pending"}}};
                 }}),
        arg("note", &R::Note)};
  }
};

struct resultArgs {
  Arg<std::string> Path;
  Arg<std::vector<Json>> Items;
  static constexpr auto Fields() {
    using R = resultArgs;
    return std::tuple{arg("path", &R::Path, {.description = "评审对象路径", .required = true}),
                      arg("items", &R::Items,
                          {.required = true, .more = [](int) {
                             return Json{{"minItems", 1}, {"items", ArgsSchema<resultItemArgs>()}};
                           }})};
  }
};

struct opinionsArgs {
  Arg<std::string> Path;
  static constexpr auto Fields() {
    return std::tuple{arg("path", &opinionsArgs::Path,
                          {.description = "已授权文档的完整路径", .required = true})};
  }
};

struct proposalStatusArgs {
  Arg<std::string> ProposalID;
  Arg<std::string> BatchID;
  static constexpr auto Fields() {
    using R = proposalStatusArgs;
    return std::tuple{
        arg("proposal_id", &R::ProposalID, {.description = "提案 ID（prop_ 开头）"}),
        arg("batch_id", &R::BatchID, {.description = "批次 ID：列出本档案在该批次的提案"})};
  }
};

struct waitArgs {
  Arg<std::string> ProposalID;
  Arg<int64_t> SinceRound;
  Arg<int64_t> Timeout;
  static constexpr auto Fields() {
    using R = waitArgs;
    return std::tuple{
        arg("proposal_id", &R::ProposalID,
            {.description = "qo_propose 返回的提案 ID", .required = true}),
        arg("since_round", &R::SinceRound,
            {.description = "已消费的最后一轮，默认 0", .minimum = 0}),
        arg("timeout", &R::Timeout,
            {.description = "秒；0 表示立即返回当前状态", .minimum = 0, .maximum = kWaitMax})};
  }
};

struct withdrawArgs {
  Arg<std::string> ProposalID;
  static constexpr auto Fields() {
    return std::tuple{arg("proposal_id", &withdrawArgs::ProposalID,
                          {.description = "要撤回的提案 ID", .required = true})};
  }
};

}  // namespace qo::agentmcp
