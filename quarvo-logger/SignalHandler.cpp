/*
 * Turns process signals into an orderly stop or, where that cannot work, into an end of the
 * process. The handler sets the exit flag first and then chooses by thread and signal. On the main
 * thread a stop signal returns to the interrupted code, while a fault exits with status 1. On
 * another thread a fault ends the process by its default action, and a stop signal from the third
 * one on makes that thread wait and then abort.
 */
#include "SignalHandler.h"

#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>

std::atomic<bool> exitFlag{false};
std::atomic<bool> restartFlag{false};
uint64_t mainThreadId = 0;
int32_t waitTime = 30;

namespace {

// Counts signals on all threads together and is never reset; atomic because handlers can run on
// several threads at once.
std::atomic<int32_t> signal_counter{0};

// Everything below runs inside a signal handler: no allocation, no locks, no stdio. Each message
// is formatted into a local buffer and written with one system call.
class Line {
public:
    Line& text(const char* value)
    {
        // Text beyond the 512 bytes is dropped. No terminator is stored, since write() goes by
        // length.
        while (*value != '\0' && length < sizeof(buffer)) {
            buffer[length++] = *value++;
        }
        return *this;
    }

    Line& number(uint64_t value)
    {
        char digits[24];
        size_t count = 0;
        // Digits come out lowest first: 305 is stored as 5, 0, 3 and copied backwards below. The
        // do loop makes 0 print one digit, and the largest 64-bit value needs 20 of the 24 places.
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0 && length < sizeof(buffer)) {
            buffer[length++] = digits[--count];
        }
        return *this;
    }

    void write() const
    {
        // Nothing to do when standard error is gone.
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, buffer, length);
    }

private:
    char buffer[512];
    size_t length = 0;
};

const char* signalText(int signal)
{
    switch (signal) {
    case SIGINT:
        return "interrupt (Ctrl+C)";
    case SIGILL:
        return "illegal instruction - invalid function image";
    case SIGABRT:
        return "abnormal termination triggered by abort call";
    case SIGFPE:
        return "floating point exception";
    case SIGSEGV:
        return "segment violation";
    case SIGTERM:
        return "Software termination signal from kill";
    case SIGHUP:
        return "hangup";
    default:
        return "";
    }
}

bool isFault(int signal) { return signal == SIGSEGV || signal == SIGILL || signal == SIGFPE || signal == SIGABRT; }

uint64_t secondsNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec);
}

} // namespace

void signal_handler(int signal)
{
    const char* name = signalText(signal);
    // The signals a user or a service manager sends to end the program in order.
    const bool ctrlC = signal == SIGINT || signal == SIGTERM || signal == SIGHUP;
    const int32_t handled = ++signal_counter;
    const uint64_t threadId = currentThreadId();

    Line line;
    line.text("Received signal ").number(static_cast<uint64_t>(signal));
    if (*name != '\0') {
        line.text(" [").text(name).text("]");
    }
    exitFlag.store(true);

    if (threadId == mainThreadId) {
        if (ctrlC) {
            line.text(" in main thread ")
                .number(threadId)
                .text(", set exit flag, should terminate process gracefully soon.\n")
                .write();
            return;
        }
        line.text(" in main thread, exiting immediately.\n").write();
        ::_exit(1);
    }

    line.text(" in thread ")
        .number(threadId)
        .text(", set exit flag. Main thread should terminate process gracefully.\n");
    line.write();
    if (isFault(signal)) {
        // Returning would run the faulting instruction again: end the process by this signal instead.
        std::signal(signal, SIG_DFL);
        ::raise(signal);
        // Where a signal is blocked while its handler runs, the raised one stays pending and ends
        // the process on this return.
        return;
    }
    if (handled <= 2) {
        return;
    }
    const uint64_t start = secondsNow();
    // Whole seconds are compared, so the wait can fall short by almost one: with a limit of 30, a
    // start at 10.9 counts as 10 and the loop ends at 40.0.
    while (secondsNow() - start < static_cast<uint64_t>(waitTime)) {
        const timespec step{0, 1000000};
        ::nanosleep(&step, nullptr);
    }
    Line()
        .text("Main thread did not terminate process within ")
        .number(static_cast<uint64_t>(waitTime))
        .text(" seconds, exiting now.\n")
        .write();
    // With signal_handler still installed for SIGABRT, the abort would enter it again first.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}
