// sys_util_block: a thread's duty before it blocks. A thread that holds work back for a moment to do it in
// one go (the peer transport's slot holder gathering the frames it sends into one write) names a function
// here; the runtime's waits call it before the thread sleeps (an event or semaphore that is not signalled,
// an empty blocking queue, a sleep), so that what the thread holds back never waits on the thread's own
// wait, nor on anything that wait depends on. The function may be cleared or changed while it runs.
#pragma once

extern __thread void (*sys_before_block)();

// Runs the calling thread's duty, if it has one. Cheap when it has none: one thread-local load.
inline void Sys_before_block() {
    if (void (*f)() = sys_before_block)
        f();
}
