#pragma once
// A small pool of its own for the bookkeeping that follows a sign-in (last-login time, region
// lookup), so a slow lookup never holds a request worker and a burst of sign-ins costs bounded
// memory.
#include <cstddef>
#include <functional>

namespace server::sys::application {

inline constexpr std::size_t kLoginTaskThreads = 2;
inline constexpr std::size_t kLoginTaskQueueLimit = 4096;

// Queues the task; answers false (and logs a warning) when the queue is full and the task was
// dropped. Tasks are neither tracked nor awaited; one that raises is logged and forgotten.
bool RunLoginTask(std::function<void()> task);

// Blocks until every task queued so far has finished (tests only).
void WaitLoginTasksIdle();

}  // namespace server::sys::application
