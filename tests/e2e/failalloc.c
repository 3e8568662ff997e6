/* Preloaded into the broker by the end-to-end tests: makes malloc, calloc and
 * realloc (and so operator new) fail at random, as a process short of memory
 * sees them fail. Off at start; SIGUSR1 switches it on, SIGUSR2 off again.
 * FAILALLOC_PROBABILITY (default 0.003) is the chance of each allocation
 * failing while on. FAILALLOC_SEED seeds the choice: each thread draws from a
 * sequence of its own, given by the seed, the thread's place among the
 * process's threads and the count of its allocations while on, so that a
 * thread that allocates the same way fails the same allocations whatever the
 * others do. The number of failures so far is written to the file named by
 * FAILALLOC_REPORT when switched off. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);

#define THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))

static atomic_int armed;
static atomic_ulong failures;
static uint64_t seed = 0x9E3779B97F4A7C15u;
static uint64_t threshold;   /* fail when the draw is below it */
static char report[256];
static pid_t process;
static THREAD_LOCAL uint64_t thread_key;   /* 0: not known yet */
static THREAD_LOCAL uint64_t drawn;

static uint64_t mix(uint64_t z)
{
    /* splitmix64's finaliser */
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static int fail_now(void)
{
    if (!atomic_load_explicit(&armed, memory_order_relaxed))
        return 0;
    /* Thread ids follow the process id in the order the threads were made. */
    if (thread_key == 0)
        thread_key = (uint64_t)(syscall(SYS_gettid) - process) + 1;
    uint64_t z = mix(seed ^ mix(thread_key * 0xD1B54A32D192ED03u + drawn++ * 0x9E3779B97F4A7C15u));
    if (z >= threshold)
        return 0;
    atomic_fetch_add_explicit(&failures, 1, memory_order_relaxed);
    errno = ENOMEM;
    return 1;
}

void* malloc(size_t size)
{
    return fail_now() ? NULL : __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    return fail_now() ? NULL : __libc_calloc(count, size);
}

void* realloc(void* p, size_t size)
{
    /* A realloc to zero frees: that never fails. */
    if (size != 0 && fail_now())
        return NULL;
    return __libc_realloc(p, size);
}

static void switch_on(int sig)
{
    (void)sig;
    atomic_store(&armed, 1);
}

static void switch_off(int sig)
{
    (void)sig;
    atomic_store(&armed, 0);
    if (report[0] == '\0')
        return;
    char text[32];
    unsigned long n = atomic_load(&failures);
    int length = 0;
    char digits[24];
    do
        digits[length++] = (char)('0' + n % 10);
    while ((n /= 10) != 0);
    for (int i = 0; i < length; ++i)
        text[i] = digits[length - 1 - i];
    text[length] = '\n';
    int fd = open(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        ssize_t ignored = write(fd, text, (size_t)length + 1);
        (void)ignored;
        close(fd);
    }
}

__attribute__((constructor)) static void set_up(void)
{
    const char* probability = getenv("FAILALLOC_PROBABILITY");
    double p = probability ? strtod(probability, NULL) : 0.003;
    if (p < 0)
        p = 0;
    if (p > 1)
        p = 1;
    threshold = (uint64_t)(p * 18446744073709551615.0);
    const char* given = getenv("FAILALLOC_SEED");
    if (given)
        seed = strtoull(given, NULL, 0);
    process = getpid();
    const char* where = getenv("FAILALLOC_REPORT");
    if (where && strlen(where) < sizeof report)
        strcpy(report, where);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    action.sa_handler = switch_on;
    sigaction(SIGUSR1, &action, NULL);
    action.sa_handler = switch_off;
    sigaction(SIGUSR2, &action, NULL);
}
