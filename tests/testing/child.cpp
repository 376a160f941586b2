/*
 * Runs a program as a child process whose standard output can be read line by line. The
 * constructor forks and executes it with an adjusted environment, ReadLine reads from the pipe,
 * and Wait or Stop reaps the process and keeps its status for later calls.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

extern "C" char** environ;

namespace qo::testing {

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env) {
  // Everything the child needs is prepared before fork: the test runs threads.
  std::vector<std::string> vars;
  // An entry in env wins over the inherited variable: a value replaces it, and nullopt removes it.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    const std::string name(v.substr(0, v.find('=')));
    if (env.count(name) == 0) vars.emplace_back(v);
  }
  for (const auto& [name, value] : env) {
    if (value) vars.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC closes both pipe ends in the new program; the copy that dup2 puts at descriptor 1
  // does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_ = ::fdopen(fds[0], "r");
}

Child::~Child() {
  if (!status_ && pid_ > 0) Stop(SIGKILL);
  if (out_ != nullptr) std::fclose(out_);
}

std::optional<std::string> Child::ReadLine() {
  std::string line;
  int c;
  while ((c = std::fgetc(out_)) != EOF) {
    line += static_cast<char>(c);
    if (c == '\n') return line;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

int Child::Wait() {
  if (status_) return *status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return *status_;
}

int Child::Stop(int sig) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, sig);
  return Wait();
}

}  // namespace qo::testing
