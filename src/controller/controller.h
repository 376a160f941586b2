// The local HTTP API's handler groups and the wiring of the shared services
// they use: the start-up record (Config, WindowHost), the Services record
// with Configure and Close, the guards, and the request scope. Their helpers
// (the reply envelope, the request readers, the error tables) are in
// controller/internal.h, for this package and the handler packages beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "http/http.h"
#include "model/model.h"

namespace qo::workspace {
class Store;
}
namespace qo::settings {
class Store;
}
namespace qo::notice {
class Store;
}
namespace qo::review {
class Store;
}
namespace qo::codeindex {
class Indexer;
}
namespace qo::agent {
class Store;
class Scanner;
}  // namespace qo::agent
namespace qo::platform {
class SaveDialog;
class Revealer;
}  // namespace qo::platform

namespace qo::controller {

using base::Result;
using http::Handler;
using http::Request;
using http::Response;

// ---------------------------------------------------------------- start-up record

// The desktop shell's window operations, as the controller uses them: the
// desktop package implements it, so that the controller never reaches the
// windowing toolkit. Called from request tasks; each implementation guards
// its own state.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // Opens path in a window of its own; the new window's id.
  virtual Result<int64_t> Open(const std::string& path) = 0;
  virtual void Close(int64_t windowID) = 0;
  virtual void Quit() = 0;
  // The ids of the open windows.
  virtual std::vector<int64_t> IDs() = 0;
  // Runs script in the page of the window.
  virtual void Eval(int64_t windowID, const std::string& script) = 0;
  // Sets the native title of the window that token names (the main window's
  // for an empty token).
  virtual void SetTitle(const std::string& token, const std::string& title) = 0;
  // The close probe: the script run in a page whose window's close button
  // was pressed.
  virtual std::string ProbeJS() const = 0;
};

// What the program's entry hands to Configure.
struct Config {
  std::string AppName;
  // The program's data folder, as its start resolved it (appdata::Resolve):
  // the services keep their state there and the file routes never delete
  // it. Empty when none could be determined: the services run on defaults.
  std::string DataDir;
  std::string Root;      // folder to show first; may be empty
  std::string OpenFile;  // absolute path of the file to open at start; may be empty
  std::function<void()> OnQuit;
  std::shared_ptr<WindowHost> Windows;  // none: single-window operation
  // Where an exported batch list goes; none (no windows): the page asks for
  // the path itself.
  std::shared_ptr<platform::SaveDialog> SaveDialog;
  // Shows a file in the desktop's file manager; none: the platform's own.
  std::shared_ptr<platform::Revealer> Revealer;
  // The time of every service Configure builds (stored times, ids, waits);
  // none: the system clock. Tests hand in a clock they move themselves.
  std::shared_ptr<const base::Clock> Clock;
  // The file system of those services and of the file routes; required
  // (Configure aborts without one). The program hands in the real one, tests
  // one that fails as they say.
  std::shared_ptr<base::Env> Env;
};

// ---------------------------------------------------------------- shared services

class MemoryTrimmer;
class QuitTasks;

// The services every handler uses: built by Configure, owned by the running
// server, which hands them to the handler groups. Nothing in them is
// replaced while it serves; each service guards its own state.
struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  Config config;
  std::shared_ptr<workspace::Store> workspace;
  std::shared_ptr<settings::Store> settings;  // none when the data folder is unknown
  std::shared_ptr<notice::Store> notices;
  std::shared_ptr<review::Store> review;
  std::shared_ptr<codeindex::Indexer> code;
  std::shared_ptr<agent::Store> agents;     // the agent registry with its leases
  std::shared_ptr<agent::Scanner> scanner;  // the outbox scanner, started
  std::unique_ptr<MemoryTrimmer> trimmer;
  // The tasks that run the Config's OnQuit, joined when the services go.
  std::unique_ptr<QuitTasks> quitTasks;
  // Set by Close: the scanner has stopped, requests still finishing find it so.
  std::atomic<bool> closed{false};

  // The Config's clock, else the system clock.
  const base::Clock& clock() const;
  // The Config's file system, which the file routes work on; aborts when the
  // Config names none.
  base::Env& env() const;
  // The Config's revealer, else the platform's own.
  platform::Revealer& revealer() const;
};

// Builds the services every handler uses, in this order: workspace store,
// settings, notices, review repository and review store, agent registry,
// outbox scanner (started), code indexer, each over the Config's data
// folder, clock and file system. Never fails: a service that cannot load its state
// runs empty and the fault is logged. One data folder is served by one set
// of services at a time: the owner closes them before it builds others.
std::shared_ptr<Services> Configure(Config cfg);
// Writes the workspace state that is still waiting, stops the outbox
// scanner, then closes the review store, which writes every queued save
// first. The services stay: later workspace changes are written at once,
// later review operations get the store's "closed" error.
void Close(Services& s);

// Notes a reply with the services' memory trimmer when it is large (the
// route table does so after every handler).
void NoteReply(const Services& s, const Response& w);

// Registers the program, for the current user, as a handler of Markdown
// files (its desktop entry and the user's "mimeapps.list", through env); the
// default only where the user's list names none. The program's start-up
// calls it.
Result<void> EnsureFileAssociation(base::Env& env);

// ---------------------------------------------------------------- close handshake

// Before a window closes, the page of each window is asked, one at a time and
// in the order given, whether its unsaved work may go (the WindowHost's
// ProbeJS; the page answers through POST /api/app/window-ready). One "cancel"
// ends the handshake and nothing closes.

// A window that has not answered within this time no longer holds the
// handshake: a later close request starts a new one. Its late answer still
// counts while nothing replaced it.
inline constexpr std::chrono::seconds kProbeTimeLimit{5};

// Starts a handshake over ids, asking each page through host (the shell's
// own window operations) and timing the answers on clock (none: the system
// clock); done runs once every window has answered "ready" (at once for an
// empty list). False while another one runs. A host that has gone by the
// time a window is asked counts that window as "ready".
bool BeginClose(std::weak_ptr<WindowHost> host, std::shared_ptr<const base::Clock> clock,
                std::vector<int64_t> ids, std::function<void()> done);
// The shell tells the handshake that a window has gone: when it is the one
// being asked, it counts as "ready".
void WindowClosed(int64_t windowID);

// ---------------------------------------------------------------- guards

// The agent credential the request carries: "Authorization" after a
// "Bearer " prefix in any case, else "X-Quillorbit-Token"; trimmed; "" if none.
std::string requestToken(const Request& r);

inline constexpr std::string_view kHumanOnlyMessage =
    "智能体凭据不能调用人工评审接口：接受/否决/放行只能由人操作";
// Refuses, with 403, every request that carries an agent credential, valid or not.
Handler HumanOnly(Handler next);

// The agent a request of the agent REST API comes from, as the credential
// guard found it: enabled, with a registered credential.
struct AgentCaller {
  std::string ID;
  model::AgentProfile Profile;
};
using AgentHandler = std::function<void(const Request&, Response&, const AgentCaller&)>;
// The agent credential guard: refuses a request without a credential (401),
// with the discovery file's root credential (403), with an unknown one (401),
// of a deleted profile (401) or of a disabled one (403), and otherwise runs
// next for that agent. No refusal logs or repeats the presented value. svc
// outlives the handler.
Handler RequireAgentToken(const Services& svc, AgentHandler next);

// The reply to a request that the server refuses before its handler runs,
// with reason as "msg": on the agent API's paths every refusal in its
// envelope (at the status, not to be cached); elsewhere code 403 for a
// foreign Origin or Host, and 413 for a body over the limit on a route, in
// the envelope, the others (bad framing, headers too large or too late, a
// body too large for no route) in plain text.
void Refused(const Request& r, Response& w, int code, std::string_view reason, bool routed);

// fallback for every request but those of the agent API's paths, which get
// its 404 envelope: its callers read every reply in that shape.
Handler WithAgentV1NotFound(Handler fallback);

// ---------------------------------------------------------------- request scope

// The stop signal of the request that runs on this thread (package http
// installs it): handlers that wait for a long time watch it.
using http::requestStopToken;

// ---------------------------------------------------------------- handler groups

// Each group works on the services it is made with (the route table's).

struct cHealth {
  void Index(const Request& r, Response& w) const;
};

// Start-up data, quitting, and the desktop shell's windows.
struct cApp {
  const Services& svc;
  void Init(const Request& r, Response& w) const;
  void Quit(const Request& r, Response& w) const;
  void OpenWindow(const Request& r, Response& w) const;
  void WindowReady(const Request& r, Response& w) const;
  void Windows(const Request& r, Response& w) const;
  void WindowTitle(const Request& r, Response& w) const;
  // The desktop integration: where an exported batch list goes (the save
  // dialog), and the program as the default handler of Markdown files.
  void SavePath(const Request& r, Response& w) const;
  void SetDefaultMD(const Request& r, Response& w) const;
};

// File operations behind the editor and the sidebar.
struct cFs {
  const Services& svc;
  void Home(const Request& r, Response& w) const;
  void List(const Request& r, Response& w) const;
  void Stat(const Request& r, Response& w) const;
  void Read(const Request& r, Response& w) const;
  void Raw(const Request& r, Response& w) const;
  void Save(const Request& r, Response& w) const;
  void Create(const Request& r, Response& w) const;
  void Rename(const Request& r, Response& w) const;
  void Delete(const Request& r, Response& w) const;
  void Reveal(const Request& r, Response& w) const;
};

// The sidebar's roots and the last folder.
struct cWorkspace {
  const Services& svc;
  void State(const Request& r, Response& w) const;
  void AddRoot(const Request& r, Response& w) const;
  void RemoveRoot(const Request& r, Response& w) const;
  void TouchDir(const Request& r, Response& w) const;
};

struct cSettings {
  const Services& svc;
  void Get(const Request& r, Response& w) const;
  void Save(const Request& r, Response& w) const;
};

struct cNotice {
  const Services& svc;
  void List(const Request& r, Response& w) const;
  void Read(const Request& r, Response& w) const;
};

// The Go code index.
struct cCode {
  const Services& svc;
  void Target(const Request& r, Response& w) const;
  void Index(const Request& r, Response& w) const;
  void Reindex(const Request& r, Response& w) const;
  void Definition(const Request& r, Response& w) const;
  void References(const Request& r, Response& w) const;
};

// Review documents, opinions, insertions, and the reviewer's decisions.
struct cReview {
  const Services& svc;
  // documents, opinions and insertions
  void Target(const Request& r, Response& w) const;
  void Get(const Request& r, Response& w) const;
  void Acquire(const Request& r, Response& w) const;
  void Release(const Request& r, Response& w) const;
  void Revisions(const Request& r, Response& w) const;
  void VersionContent(const Request& r, Response& w) const;
  void AddOpinion(const Request& r, Response& w) const;
  void UpdateOpinion(const Request& r, Response& w) const;
  void SetOpinionStatus(const Request& r, Response& w) const;
  void DeleteOpinion(const Request& r, Response& w) const;
  void CompleteOpinion(const Request& r, Response& w) const;
  void ReplyOpinion(const Request& r, Response& w) const;
  void AddRevision(const Request& r, Response& w) const;
  void DeleteRevision(const Request& r, Response& w) const;
  // decisions
  void Commit(const Request& r, Response& w) const;
  void Export(const Request& r, Response& w) const;
  void CloseBatch(const Request& r, Response& w) const;
  void SyncBatches(const Request& r, Response& w) const;
  void ApplyProposal(const Request& r, Response& w) const;
  void WithdrawProposal(const Request& r, Response& w) const;
  void ApplyRevision(const Request& r, Response& w) const;
  void AcceptRevision(const Request& r, Response& w) const;
  void RejectRevision(const Request& r, Response& w) const;
  void ReleaseVersion(const Request& r, Response& w) const;
};

// The agent management API of the reviewer's agent settings (the human
// envelope; the route table puts every one behind HumanOnly).
struct cAgent {
  const Services& svc;
  void List(const Request& r, Response& w) const;
  void Create(const Request& r, Response& w) const;
  void Rename(const Request& r, Response& w) const;
  void Enable(const Request& r, Response& w) const;
  void Delete(const Request& r, Response& w) const;
  void Grant(const Request& r, Response& w) const;
  void Token(const Request& r, Response& w) const;
  void Rotate(const Request& r, Response& w) const;
  void Parallel(const Request& r, Response& w) const;
  void Leases(const Request& r, Response& w) const;
  void ReleaseLease(const Request& r, Response& w) const;
  // The file channel: hand a batch to a file agent, scan the outboxes now,
  // the scanner's report.
  void Handoff(const Request& r, Response& w) const;
  void Scan(const Request& r, Response& w) const;
  void Status(const Request& r, Response& w) const;
  // MCP client configurations: show one, merge it into Hermes's file, and
  // test the console program end to end with the agent's credential.
  void MCPConfig(const Request& r, Response& w) const;
  void MCPWrite(const Request& r, Response& w) const;
  void MCPProbe(const Request& r, Response& w) const;
};

// The agent REST API under "/api/agent/v1" (its own envelope: the HTTP
// status equals "code"). Every route but Ping runs behind RequireAgentToken.
struct cAgentV1 {
  const Services& svc;
  void Ping(const Request& r, Response& w) const;
  void Me(const Request& r, Response& w, const AgentCaller& a) const;
  void Batches(const Request& r, Response& w, const AgentCaller& a) const;
  void Claim(const Request& r, Response& w, const AgentCaller& a) const;
  void Release(const Request& r, Response& w, const AgentCaller& a) const;
  void Ticket(const Request& r, Response& w, const AgentCaller& a) const;
  void Source(const Request& r, Response& w, const AgentCaller& a) const;
  void Opinions(const Request& r, Response& w, const AgentCaller& a) const;
  // Submissions and their fate (agent_submit.cpp, agent_wait.cpp).
  void Propose(const Request& r, Response& w, const AgentCaller& a) const;
  void Proposal(const Request& r, Response& w, const AgentCaller& a) const;
  void Wait(const Request& r, Response& w, const AgentCaller& a) const;
  void Withdraw(const Request& r, Response& w, const AgentCaller& a) const;
  void Revision(const Request& r, Response& w, const AgentCaller& a) const;
  void RevisionStatus(const Request& r, Response& w, const AgentCaller& a) const;
  void RevisionWait(const Request& r, Response& w, const AgentCaller& a) const;
  void AgentResult(const Request& r, Response& w, const AgentCaller& a) const;
};

}  // namespace qo::controller
