// Running the slices of a scan on worker threads while the calling thread
// waits, asks whether to go on, and carries a worker's failure back.
#pragma once

#include <atomic>
#include <functional>

#include "nimbrel_reader.h"

namespace nimbrel {

// Runs work(t, cancel) for every slice t in [0, n), each on a thread of its
// own; with one slice and nobody to ask (no keep_going) on the calling
// thread, with a null cancel flag. Workers read *cancel after every stretch
// of work and stop when it is raised. While they run, keep_going is asked
// every kKeepGoingInterval; a no raises the flag and, once every worker has
// finished, throws FilterCancelled. A failure in a worker raises the flag
// too and is rethrown here after every worker has finished.
void run_slices(int n, const KeepGoing& keep_going, const std::function<void(int, const std::atomic<bool>*)>& work);

}  // namespace nimbrel
