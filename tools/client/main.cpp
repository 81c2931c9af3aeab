// A command-line client of the daemon's socket:
//   pellorix-client [--socket PATH] [--wait TYPE] [--timeout S] COMMAND-TEXT...
// Sends each text as {"cmd": text}, then prints the "notify" text of every
// message received, one per line, until a notification whose
// "notificationType" is TYPE arrives or the time is up.
#include "platform/ipcclient.h"
#include "platform/systempaths.h"
#include "util/qjson.h"

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Only the usage text shows this fixed path; the socket actually used by default comes from
// SystemPaths::path once the options are parsed.
const char* kDefaultSocket = SystemPaths::fixed(SystemPath::ServiceSocket);
const double kDefaultTimeoutSeconds = 10.0;

// These numbers are the process exit codes listed in the usage text, so scripts depend on each
// value.
enum ExitStatus {
    kExitOk = 0,
    kExitNotArrived = 1,
    kExitUsage = 2,
    kExitNoConnection = 3,
    kExitClosed = 4,
};

void printUsage(FILE* out)
{
    fprintf(out,
            "usage: pellorix-client [--socket PATH] [--wait TYPE] [--timeout S] COMMAND-TEXT...\n"
            "\n"
            "Sends each COMMAND-TEXT to the daemon as {\"cmd\": text} and prints the text of\n"
            "every notification received, one per line.\n"
            "\n"
            "  --socket PATH  the daemon's socket (default: %s,\n"
            "                 inside $PELLORIX_ROOT when that is set)\n"
            "  --wait TYPE    stop as soon as a notification whose \"notificationType\" is\n"
            "                 TYPE has been printed\n"
            "  --timeout S    stop after S seconds (default %g; fractions allowed)\n"
            "  --help         this text\n"
            "\n"
            "Exit status:\n"
            "  0  TYPE arrived, or without --wait the time ran out normally\n"
            "  1  --wait TYPE: TYPE did not arrive in time\n"
            "  2  usage error\n"
            "  3  could not connect to the socket (refused, missing, no permission)\n"
            "  4  the daemon closed the connection (or broke the framing) first\n",
            kDefaultSocket, kDefaultTimeoutSeconds);
}

// The format must hold exactly one %s, which takes arg; returning kExitUsage lets callers return
// the result straight from main.
int usageError(const char* format, const char* arg)
{
    fprintf(stderr, "pellorix-client: ");
    fprintf(stderr, format, arg);
    fprintf(stderr, "\n");
    printUsage(stderr);
    return kExitUsage;
}

// The whole text must be one finite number from 0 to 31536000 (365 days in seconds); e.g. "1.5" is
// taken, "2s", "", "inf" and "-1" are refused, and seconds is left untouched on refusal.
bool parseSeconds(const char* text, double& seconds)
{
    char* end = nullptr;
    // Cleared first so that a leftover errno is not mistaken for a range error from strtod.
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || value < 0 || value > 31536000.0)
        return false;
    seconds = value;
    return true;
}

// Yields the string under "notificationType" only when text is a JSON object holding that key as a
// string; a parse error or any other shape yields an empty string.
std::string notificationType(const std::string& text)
{
    try {
        qjson::value value;
        value.read(text);
        if (value.type != qjson::value::type_map)
            return std::string();
        auto it = value.map().find("notificationType");
        if (it == value.map().end() || !it->second || it->second->type != qjson::value::type_string)
            return std::string();
        return it->second->string();
    } catch (const std::exception&) {
        return std::string();
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    std::string waitType;
    bool waiting = false;
    double timeoutSeconds = kDefaultTimeoutSeconds;
    std::vector<std::string> commands;

    bool optionsDone = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Every argument after "--", and any argument not starting with "--", is command text.
        if (optionsDone || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            commands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsDone = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            printUsage(stdout);
            return kExitOk;
        }
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        // "--name=value" splits at the first '='; otherwise the next argument is the value,
        // whatever it looks like, so "--wait --timeout" makes "--timeout" the wait type.
        size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // The check uses the name part, so "--socketx=1" is refused with the whole argument shown;
        // a repeated option keeps its last value.
        if (name != "--socket" && name != "--wait" && name != "--timeout")
            return usageError("unknown option %s", arg.c_str());
        if (!hasValue) {
            if (i + 1 >= argc)
                return usageError("%s needs a value", name.c_str());
            value = argv[++i];
        }
        if (name == "--socket") {
            if (value.empty())
                return usageError("%s needs a path", name.c_str());
            socketPath = value;
        } else if (name == "--wait") {
            waitType = value;
            waiting = true;
        } else if (!parseSeconds(value.c_str(), timeoutSeconds)) {
            return usageError("bad --timeout value %s", value.c_str());
        }
    }
    if (socketPath.empty())
        socketPath = SystemPaths::path(SystemPath::ServiceSocket);

    IpcClient client;
    std::string error;
    if (!client.connect(socketPath, error)) {
        fprintf(stderr, "pellorix-client: cannot connect: %s\n", error.c_str());
        return kExitNoConnection;
    }
    for (const std::string& command : commands) {
        // Texts go out in argument order; a text with an embedded NUL or a failed send exits 4,
        // with any earlier texts already sent.
        if (command.find('\0') != std::string::npos || !client.send({{"cmd", IpcValue::fromString(command)}})) {
            fprintf(stderr, "pellorix-client: the daemon closed the connection\n");
            return kExitClosed;
        }
    }

    using Clock = std::chrono::steady_clock;
    // The clock starts only after all texts are sent, and fractions are truncated to whole
    // milliseconds, e.g. 0.0015 s gives 1 ms.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000.0));
    for (;;) {
        // The remaining time is recomputed on every pass, so a stream of messages cannot stretch
        // the wait past the deadline; a negative remainder is clamped to 0.
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0)
            left = 0;
        IpcDictionary message;
        IpcClient::Receive result = client.receive(message, static_cast<int>(left));
        // Running out of time is success without --wait but exit 1 with it.
        if (result == IpcClient::Receive::Timeout) {
            if (waiting) {
                fprintf(stderr, "pellorix-client: no %s notification within %g s\n", waitType.c_str(), timeoutSeconds);
                return kExitNotArrived;
            }
            return kExitOk;
        }
        if (result != IpcClient::Receive::Message) {
            fprintf(stderr, "pellorix-client: the daemon %s\n",
                    result == IpcClient::Receive::Closed ? "closed the connection" : "sent a malformed message");
            return kExitClosed;
        }
        // Messages without a string "notify" are skipped: not printed and never matched.
        auto it = message.find("notify");
        if (it == message.end() || !it->second.isString())
            continue;
        const std::string& text = it->second.text;
        fprintf(stdout, "%s\n", text.c_str());
        // Flushed so that each line reaches a pipe at once, before the client blocks again.
        fflush(stdout);
        // Matched after printing, so the awaited notification itself appears in the output.
        if (waiting && notificationType(text) == waitType)
            return kExitOk;
    }
}
