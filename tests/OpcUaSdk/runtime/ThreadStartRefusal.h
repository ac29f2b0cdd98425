#pragma once

namespace quarvo::test {

// How many more threads the calling thread may start before a start fails as it does when the
// system has no room for one more; negative lets every start succeed. Read by the pthread_create
// of the runtime's test program, which std::thread goes through.
inline thread_local int threadStartsLeft = -1;

} // namespace quarvo::test
