// Log entries per second, on one and on four threads, against the same work
// written directly with OpenSSL: the entry text, a fresh vector, AES-128-CBC,
// Base64, the line with its stamp and one append. Names:
// log/entries/LIBRARY/threads:N.
#include "log/log.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace {

// g_root is the temporary folder. The OpenSSL benchmark appends to g_floorFile under g_floorMutex
// with the random g_floorKey set in main.
std::string g_root;
int g_floorFile = -1;
std::mutex g_floorMutex;
unsigned char g_floorKey[16];

// The message both benchmarks write; a running count is appended to each entry.
const char* const kMessage = "OpenVPNConnector: management says >LOG:1734190000,I,TCP/UDP: Preserving recently used "
                             "remote address: [AF_INET]198.51.100.23:1194";

void logEntries(benchmark::State& state)
{
    // The count is local to each thread's call, so with four threads each counts on its own.
    int n = 0;
    for (auto _ : state)
        info(__FILE__, __FUNCTION__, __LINE__, "%s (%d)", kMessage, ++n);
    // Turns iterations into an entries-per-second rate.
    state.SetItemsProcessed(state.iterations());
}

// One entry the way the log writes it, with OpenSSL's own calls.
struct FloorContext {
    EVP_CIPHER_CTX* ctx = nullptr;
    // One cipher context per benchmark call, keyed once; the IV is given for each entry.
    FloorContext()
    {
        ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), g_floorKey, nullptr, nullptr);
    }
    ~FloorContext() { EVP_CIPHER_CTX_free(ctx); }
};

void floorEntry(FloorContext& context, int n)
{
    char payload[4096];
    char message[2048];
    snprintf(message, sizeof(message), "%s (%d)", kMessage, n);
    int length = snprintf(payload, sizeof(payload), "INFO\t%s (%s:%d:%s)", message, "log_bench.cpp", __LINE__,
                          "floorEntry");

    unsigned char iv[16];
    // A fresh random IV for each entry. The init call below passes null cipher and key, so only
    // the IV changes.
    RAND_bytes(iv, sizeof(iv));
    // CBC padding adds at most one 16-byte block to a payload under 4096 bytes.
    unsigned char cipher[4096 + 16];
    int produced = 0, final = 0;
    EVP_EncryptInit_ex2(context.ctx, nullptr, nullptr, iv, nullptr);
    EVP_EncryptUpdate(context.ctx, cipher, &produced, reinterpret_cast<unsigned char*>(payload), length);
    EVP_EncryptFinal_ex(context.ctx, cipher + produced, &final);

    unsigned char ivText[32];
    // Base64 of at most 4112 bytes needs 1371 groups of 4, which is 5484 characters plus the
    // terminator; the 16-byte IV needs 24 plus the terminator.
    unsigned char cipherText[6000];
    EVP_EncodeBlock(ivText, iv, sizeof(iv));
    EVP_EncodeBlock(cipherText, cipher, produced + final);

    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%a %b %d %H:%M:%S", &local);
    char line[8192];
    // The line is the stamp with milliseconds, then year, process id, thread id, then Base64 IV
    // and ciphertext separated by a space.
    int lineLength = snprintf(line, sizeof(line), "%s.%03d %d\t%llu\t%llu\t%s %s\n", stamp, int(now.tv_usec / 1000),
                              local.tm_year + 1900, static_cast<unsigned long long>(getpid()),
                              static_cast<unsigned long long>(pthread_self()), ivText, cipherText);
    // Only the append is locked, so formatting and encryption run in parallel on four threads.
    std::lock_guard<std::mutex> lock(g_floorMutex);
    if (write(g_floorFile, line, size_t(lineLength)) != lineLength)
        abort();
}

void opensslEntries(benchmark::State& state)
{
    FloorContext context;
    int n = 0;
    for (auto _ : state)
        floorEntry(context, ++n);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

// Each benchmark runs on one thread and then on four. Real time is measured, so extra threads show
// up as throughput.
BENCHMARK(logEntries)->Name("log/entries/pellorix")->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5);
BENCHMARK(opensslEntries)->Name("log/entries/openssl")->Threads(1)->Threads(4)->UseRealTime()->MinTime(0.5);

int main(int argc, char** argv)
{
    char folder[] = "/tmp/log_bench.XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    g_root = folder;
    setenv("PELLORIX_ROOT", folder, 1);
    LogManager::instance().init();
    // The key is filled before any benchmark thread builds a FloorContext from it.
    RAND_bytes(g_floorKey, sizeof(g_floorKey));
    g_floorFile = open((g_root + "/floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_floorFile < 0)
        return 1;

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    close(g_floorFile);
    std::string remove = "rm -rf '" + g_root + "'";
    // Removes the folder through the shell; exits 1 if that command fails.
    return system(remove.c_str()) == 0 ? 0 : 1;
}
