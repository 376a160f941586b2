// The outbox scanner's test fixture: the registry's data folder with one
// enabled file agent, a real review store on it holding one Markdown
// document with an open batch whose one opinion is ready for the agent, and
// helpers that drop files into the agent's outbox.
#pragma once

#include <condition_variable>
#include <mutex>

#include "agent/registry.h"
#include "review/review.h"

namespace qo::agent {

inline constexpr const char* kDocText = "# Plan\n\nWe start monday.\n\nThe team is small.\n";

class Outbox : public Registry {
 protected:
  Outbox();
  ~Outbox() override;

  // A scanner over the registry and service (the review store when none),
  // whose notifier records every result.
  void makeScanner(std::shared_ptr<ReviewService> service = nullptr);

  std::string outbox(const AgentProfile& p) const { return at(p.Channel.Outbox); }
  // Writes name into the agent's outbox with its modification time age
  // seconds before the clock's now (an old file is taken at the first look).
  std::string drop(const std::string& name, std::string_view content, double age = 60,
                   const AgentProfile* p = nullptr);
  // Sets a file's modification time to the clock's now less age seconds.
  void age(const std::string& path, double age);
  // A proposal for the batch's opinion; quote and reason as given.
  base::Json proposal(const std::string& quote = "monday",
                      const std::string& reason = "weekday names are capitalised") const;
  std::vector<std::string> names(const AgentProfile* p = nullptr) const;
  // Waits (at most 10 s) until the notifier has seen n results.
  bool waitResults(size_t n);
  std::vector<ScanFileResult> results();

  qo::testing::EnvGuard xdg_{"XDG_CONFIG_HOME", tmp_.path("cfg")};
  std::shared_ptr<review::Store> review_;
  AgentProfile agent_;
  std::string doc_;
  std::string batch_;
  std::string checksum_;  // "sha256:" and the text's digest
  std::string opinion_;
  std::shared_ptr<Scanner> scanner_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScanFileResult> results_;
};

}  // namespace qo::agent
