/*
 * Finds threads blocked in an open call through /proc and frees them by briefly opening the FIFOs
 * as a writer. RunWatched joins the two: a worker runs the function while the calling thread wakes
 * every 20 ms, inspects the worker's state and releases FIFOs when it is stuck or late. The worker
 * reports its end under a mutex, and the caller joins it before returning.
 */
#include "testing/open_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace qo::testing {

namespace {

namespace fs = std::filesystem;

bool isOpenCall(long nr) {
#ifdef SYS_open
  if (nr == SYS_open) return true;
#endif
#ifdef SYS_openat2
  if (nr == SYS_openat2) return true;
#endif
  return nr == SYS_openat;
}

// Whether the thread of a /proc/<pid>/task/<tid> folder sleeps
// interruptibly inside an open call.
bool threadInOpen(const std::string& task) {
  std::ifstream stat(task + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The thread's name stands in parentheses and may itself hold spaces or a ')', so the last one
  // is searched: in "7 (a) b) S 1" the state S is two characters after it.
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  if (line[paren + 2] != 'S') return false;  // not asleep (or asleep uninterruptibly)
  std::ifstream sys(task + "/syscall");
  std::string first;
  if (!(sys >> first)) return false;
  char* end = nullptr;
  const long nr = std::strtol(first.c_str(), &end, 10);
  // A running thread shows the word "running" here instead of a number, so the text must parse as
  // a whole.
  return end != first.c_str() && *end == '\0' && isOpenCall(nr);
}

}  // namespace

bool SleepsInOpen(pid_t pid, pid_t tid) {
  const std::string proc = "/proc/" + std::to_string(pid) + "/task";
  if (tid != 0) return threadInOpen(proc + "/" + std::to_string(tid));
  std::error_code ec;
  // If the process is gone, the error code leaves an empty range and the answer is false.
  for (const auto& e : fs::directory_iterator(proc, ec)) {
    if (threadInOpen(e.path().string())) return true;
  }
  return false;
}

std::vector<std::string> ReleaseFifoReaders(const std::vector<std::string>& roots) {
  std::vector<std::string> released;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      const std::string path = it->path().string();
      if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
      // Succeeds only while a reader has the FIFO open or waits to.
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      released.push_back(path);
    }
  }
  return released;
}

Watched RunWatched(const std::function<void()>& fn, const std::vector<std::string>& roots) {
  return RunWatched(fn, roots, std::chrono::milliseconds::max(), "");
}

Watched RunWatched(const std::function<void()>& fn, const std::vector<std::string>& roots,
                   std::chrono::milliseconds bound, const std::string& label) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Past the bound, or never when there is none.
  auto past = [&](int times) {
    // Tested first, since multiplying the largest duration would overflow.
    if (bound == std::chrono::milliseconds::max()) return false;
    return Clock::now() - start > bound * times;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<pid_t> tid{0};
  std::thread worker([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  Watched w;
  std::unique_lock lock(mu);
  // Woken by the end of fn; in between, the thread's state is looked at.
  while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
    // Until the worker has stored its id, tid is 0, which SleepsInOpen would take as every thread
    // of the process.
    const bool inOpen = tid != 0 && SleepsInOpen(::getpid(), tid);
    const bool overdue = !inOpen && !w.overdue && past(1);
    if (!inOpen && !overdue) {
      // With a bound of 1000 ms, the first look after 1000 ms marks fn overdue and releases FIFOs;
      // a look after 2000 ms that does not find it in open aborts.
      if (w.overdue && past(2)) {
        std::fprintf(stderr, "%s: still running %lld ms after its start\n", label.c_str(),
                     static_cast<long long>(bound.count() * 2));
        std::fflush(stderr);
        std::abort();
      }
      continue;
    }
    // The worker needs this mutex to report its end, so it is not held while the folders are
    // walked.
    lock.unlock();
    (inOpen ? w.hung : w.overdue) = true;
    // Runs again at each look that finds the thread in open, so a FIFO opened repeatedly can be
    // listed more than once.
    for (auto& f : ReleaseFifoReaders(roots)) w.fifos.push_back(std::move(f));
    lock.lock();
  }
  lock.unlock();
  worker.join();
  return w;
}

}  // namespace qo::testing
