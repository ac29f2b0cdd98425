#pragma once

// The threads that work off the local buffer's backlog (the back ends' workers and what reads
// ahead for them) call this once when they start. They then run below the threads that take values
// from the servers: where the program's CPUs are short, for instance while a large backlog drains
// beside collection, the drain slows down and collection keeps its rate, since a value the program
// does not take in time is lost at the server while a value left in the buffer only waits.
// Sets the calling thread's nice value `backlogWorkNiceSteps` above the program's (its main
// thread's), at most to the lowest priority; a thread already that low or lower stays as it is.
// Returns false, and the thread runs on as it was, when the system refuses.
bool lowerThreadPriorityForBacklogWork();

// How far backlog work runs below collection: about a tenth of a collection thread's share of a
// busy CPU.
inline constexpr int backlogWorkNiceSteps = 10;
