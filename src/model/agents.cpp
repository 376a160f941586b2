// The JSON forms of the agent records: keys in declared order; "channel",
// "capability", "lease" and "stats" are always objects, even when empty.
#include "model/model.h"

namespace qo::model {

using base::PutOmitEmpty;
using base::ReadField;
using base::RequireObject;

namespace {
void putTrue(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
}  // namespace

void to_json(Json& j, const AgentChannel& v) {
  j = Json::object();
  PutOmitEmpty(j, "inbox", v.Inbox);
  PutOmitEmpty(j, "outbox", v.Outbox);
}

void from_json(const Json& j, AgentChannel& v) {
  RequireObject(j, "agent channel");
  ReadField(j, "inbox", v.Inbox);
  ReadField(j, "outbox", v.Outbox);
}

void to_json(Json& j, const AgentCapability& v) {
  j = Json::object();
  PutOmitEmpty(j, "max_blocks", v.MaxBlocks);
  putTrue(j, "multi_round", v.MultiRound);
  PutOmitEmpty(j, "read_scope", v.ReadScope);
  PutOmitEmpty(j, "max_doc_bytes", v.MaxDocBytes);
}

void from_json(const Json& j, AgentCapability& v) {
  RequireObject(j, "agent capability");
  ReadField(j, "max_blocks", v.MaxBlocks);
  ReadField(j, "multi_round", v.MultiRound);
  ReadField(j, "read_scope", v.ReadScope);
  ReadField(j, "max_doc_bytes", v.MaxDocBytes);
}

void to_json(Json& j, const AgentLease& v) {
  j = Json::object();
  putTrue(j, "parallel", v.Parallel);
}

void from_json(const Json& j, AgentLease& v) {
  RequireObject(j, "agent lease");
  ReadField(j, "parallel", v.Parallel);
}

void to_json(Json& j, const AgentStats& v) {
  j = Json::object();
  PutOmitEmpty(j, "proposals", v.Proposals);
  PutOmitEmpty(j, "accepted_blocks", v.AcceptedBlocks);
  PutOmitEmpty(j, "rejected_blocks", v.RejectedBlocks);
  PutOmitEmpty(j, "last_seen_at", v.LastSeenAt);
}

void from_json(const Json& j, AgentStats& v) {
  RequireObject(j, "agent stats");
  ReadField(j, "proposals", v.Proposals);
  ReadField(j, "accepted_blocks", v.AcceptedBlocks);
  ReadField(j, "rejected_blocks", v.RejectedBlocks);
  ReadField(j, "last_seen_at", v.LastSeenAt);
}

void to_json(Json& j, const AgentProfile& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  PutOmitEmpty(j, "model", v.Model);
  j["kind"] = v.Kind;
  j["enabled"] = v.Enabled;
  PutOmitEmpty(j, "token_file", v.TokenFile);
  j["channel"] = v.Channel;
  j["capability"] = v.Capability;
  j["lease"] = v.Lease;
  j["created_at"] = v.CreatedAt;
  j["stats"] = v.Stats;
}

void from_json(const Json& j, AgentProfile& v) {
  RequireObject(j, "agent profile");
  ReadField(j, "id", v.ID);
  ReadField(j, "name", v.Name);
  ReadField(j, "model", v.Model);
  ReadField(j, "kind", v.Kind);
  ReadField(j, "enabled", v.Enabled);
  ReadField(j, "token_file", v.TokenFile);
  ReadField(j, "channel", v.Channel);
  ReadField(j, "capability", v.Capability);
  ReadField(j, "lease", v.Lease);
  ReadField(j, "created_at", v.CreatedAt);
  ReadField(j, "stats", v.Stats);
}

void to_json(Json& j, const Grant& v) {
  j = Json::object();
  j["doc_id"] = v.DocID;
  j["agent_id"] = v.AgentID;
  j["allow"] = v.Allow;
}

void from_json(const Json& j, Grant& v) {
  RequireObject(j, "grant");
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "agent_id", v.AgentID);
  ReadField(j, "allow", v.Allow);
}

void to_json(Json& j, const AgentConfig& v) {
  j = Json::object();
  j["agents"] = v.Agents;
  PutOmitEmpty(j, "grants", v.Grants);
}

void from_json(const Json& j, AgentConfig& v) {
  RequireObject(j, "agent config");
  ReadField(j, "agents", v.Agents);
  ReadField(j, "grants", v.Grants);
}

void to_json(Json& j, const Lease& v) {
  j = Json::object();
  j["id"] = v.ID;
  j["batch_id"] = v.BatchID;
  PutOmitEmpty(j, "doc_id", v.DocID);
  j["agent_id"] = v.AgentID;
  j["agent_name"] = v.AgentName;
  putTrue(j, "parallel", v.Parallel);
  j["ttl_sec"] = v.TTLSec;
  j["created_at"] = v.CreatedAt;
  j["expires_at"] = v.ExpiresAt;
}

void from_json(const Json& j, Lease& v) {
  RequireObject(j, "lease");
  ReadField(j, "id", v.ID);
  ReadField(j, "batch_id", v.BatchID);
  ReadField(j, "doc_id", v.DocID);
  ReadField(j, "agent_id", v.AgentID);
  ReadField(j, "agent_name", v.AgentName);
  ReadField(j, "parallel", v.Parallel);
  ReadField(j, "ttl_sec", v.TTLSec);
  ReadField(j, "created_at", v.CreatedAt);
  ReadField(j, "expires_at", v.ExpiresAt);
}

void to_json(Json& j, const LeaseFile& v) {
  j = Json::object();
  j["leases"] = v.Leases;
}

void from_json(const Json& j, LeaseFile& v) {
  RequireObject(j, "lease file");
  ReadField(j, "leases", v.Leases);
}

}  // namespace qo::model
