// Telling a call that waits forever in open(2) on a FIFO from one that is
// merely slow, by the state of its thread rather than by a time limit: a
// reader opening a FIFO that has no writer sleeps inside open(2) until one
// comes, and /proc shows exactly that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qo::testing {

// Whether thread tid of process pid (every thread of it when tid is 0)
// sleeps inside open(2) or openat(2). A regular file's open never sleeps
// there interruptibly; a FIFO's open without O_NONBLOCK does until a writer
// comes.
bool SleepsInOpen(pid_t pid, pid_t tid = 0);

// Opens every FIFO below the given folders (links not followed) for writing
// without blocking and closes it again, which lets a reader stuck opening
// one go on and read nothing. The FIFOs that had a reader.
std::vector<std::string> ReleaseFifoReaders(const std::vector<std::string>& roots);

// What RunWatched saw.
struct Watched {
  // fn's thread was found asleep in open(2): it would have waited forever.
  bool hung = false;
  // The FIFOs released to let it end.
  std::vector<std::string> fifos;
  // fn had neither returned nor been seen asleep in open(2) by the bound.
  bool overdue = false;
};

// Runs fn on a thread of its own and waits until it returns. Should the
// thread be seen asleep in open(2) first, the FIFOs below roots are
// released so that fn can end, and the result says so.
Watched RunWatched(const std::function<void()>& fn, const std::vector<std::string>& roots);
// The same with a bound for what no thread state tells (a loop, a wait
// elsewhere): fn still running after it is overdue, and the FIFOs are
// released; should fn not end within a second bound either, the test
// program ends (abort) with label on its error output, as a thread that
// never returns cannot be left behind.
Watched RunWatched(const std::function<void()>& fn, const std::vector<std::string>& roots,
                   std::chrono::milliseconds bound, const std::string& label);

}  // namespace qo::testing
