// Command-line harness over the foundation library.
#include "api/authapi.h"
#include "api/wireguardapi.h"
#include "log/diagnosticslog.h"
#include "log/log.h"
#include "platform/systempaths.h"
#include "protocol/wireguardkeygen.h"
#include "util/network.h"
#include "util/nstring.h"
#include "util/process.h"
#include "util/qjson.h"

#include <cstdio>
#include <curl/curl.h>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Returns 2 so that every command can return usage() directly as its exit status.
int usage()
{
    fprintf(stderr,
            "usage: pellorix-harness json\n"
            "       pellorix-harness run PROGRAM [ARG...]\n"
            "       pellorix-harness probe\n"
            "       pellorix-harness log ID TEXT...\n"
            "       pellorix-harness token USER PASSWORD [--test]\n"
            "       pellorix-harness register USER PASSWORD PUBLIC-KEY SERVER [--test]\n"
            "       pellorix-harness x25519 SCALAR-HEX U-HEX\n"
            "       pellorix-harness wg-pubkey < PRIVATE-KEY\n");
    return 2;
}

// Reads all of standard input, parses it and prints it back through the qjson printer; only
// json_error is caught, and it is reported on standard output with exit 1.
int cmdJson()
{
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    try {
        qjson::value v;
        v.read(text);
        std::ostringstream out;
        v.print(out);
        std::cout << out.str() << "\n";
        return 0;
    } catch (const qjson::json_error& e) {
        std::cout << "error: " << e.what() << "\n";
        return 1;
    }
}

// Keeps every output line the runner hands on, tagged ones with their tag, so
// that the runner's own lines (a start failure, a permission repair) show.
class EveryLine : public ProcessController {
public:
    // kTags is indexed by the kind's value itself, so a tag matches its kind only while
    // mkInfo..mkDetail are 0..4 in this order; other kinds are written untagged.
    void addMessage(Message::EKind kind, const char* text) override
    {
        static const char* const kTags[] = {"[INFO] ", "[WARNING] ", "[ERROR] ", "[DEBUG] ", "[DETAIL] "};
        if (kind >= Message::mkInfo && kind <= Message::mkDetail)
            m_output << kTags[kind];
        m_output << text << '\n';
    }
    // Collects every line during exec; cmdRun prints it only after the program has finished.
    std::ostringstream m_output;
};

// argv[0] is both the program run and its info name, the rest are its arguments; the harness exits
// 0 whatever the program returned, since the code is printed instead.
int cmdRun(int argc, char** argv)
{
    EveryLine process;
    process.m_script.Set(argv[0], 0);
    process.m_infoName.Set(argv[0], 0);
    for (int i = 1; i < argc; ++i)
        process.m_args.push_back(CString(argv[i]));
    int result = process.exec();
    std::cout << process.m_output.str() << "exit: " << result << "\n";
    return 0;
}

int cmdProbe()
{
    // Exit 0 when alive, 1 when dead.
    bool alive = Network::isInternetAlive();
    std::cout << (alive ? "alive" : "dead") << "\n";
    return alive ? 0 : 1;
}

// The whole text must be a decimal from 0 to 1000; "", "12x" and "-3" are refused, and an overlong
// number is clamped by strtol and so refused too.
bool parseLogId(const char* text, int& id)
{
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 1000)
        return false;
    id = int(v);
    return true;
}

int cmdLog(int argc, char** argv)
{
    int id = 0;
    if (argc < 1 || !parseLogId(argv[0], id))
        return usage();

    LogManager& logs = LogManager::instance();
    // Loggers 1 and 2 are registered against files in the log folder before any text is written,
    // each text becoming its own info line under id.
    logs.init();
    ByteArray<1024> openvpnLog("%s%c%s_OpenVPN_%d.log", SystemPaths::fixed(SystemPath::LogFolder), '/', "Velmora", 0);
    ByteArray<1024> wireguardLog("%s%c%s_Wireguard.log", SystemPaths::fixed(SystemPath::LogFolder), '/', "Velmora");
    logs.addLogger(1, openvpnLog.Str());
    logs.addLogger(2, wireguardLog.Str());

    for (int i = 1; i < argc; ++i)
        info(__FILE__, __FUNCTION__, __LINE__, id, "%s", argv[i]);
    return 0;
}

// The backend client as the daemon has it, except that this process never
// raises the weak kill switch: it does not ask the filter manager (whose
// destructor would revert the filters at exit). Logs go to the main log.
struct BackendClient {
    // auth is declared before peers, so it is built first; peers takes both auth and its context,
    // and reordering the members would hand it an unbuilt object.
    BackendClient() : auth(context()), peers(auth, auth.context()) {}
    static APIContext context()
    {
        // Logging and curl are set up here, before either API object exists.
        LogManager::instance().init();
        curl_global_init(CURL_GLOBAL_ALL);
        APIContext c = APIContext::fromEnvironment();
        c.weakKillSwitchApplied = [] { return false; };
        return c;
    }
    AuthAPI auth;
    WireguardAPI peers;
};

// Takes a trailing "--test" off the arguments.
bool takeTestFlag(int& argc, char** argv)
{
    // Only the last argument is checked; "--test" anywhere else stays positional and makes the
    // count check fail, e.g. "token --test u p" leaves 3 arguments and prints usage.
    if (argc > 0 && !strcmp(argv[argc - 1], "--test")) {
        --argc;
        return true;
    }
    return false;
}

int cmdToken(int argc, char** argv)
{
    bool apiTest = takeTestFlag(argc, argv);
    // main passes the count unchecked, so the exact count is enforced here; an empty token exits
    // 1.
    if (argc != 2)
        return usage();
    BackendClient client;
    CString token = client.auth.getAccessToken(argv[0], argv[1], apiTest);
    if (token.IsEmpty()) {
        std::cout << "error: no token\n";
        return 1;
    }
    std::cout << token.m_text << "\n";
    return 0;
}

int cmdRegister(int argc, char** argv)
{
    bool apiTest = takeTestFlag(argc, argv);
    if (argc != 4)
        return usage();
    BackendClient client;
    qjson::value reply;
    int code = client.peers.registerPeer(argv[0], argv[1], argv[2], argv[3], reply, apiTest);
    std::cout << "code: " << code << "\n";
    // The reply was read as a JSON value: code 0, or code 6 with a body the
    // reader took.
    if (client.peers.replyWasRead()) {
        std::ostringstream out;
        reply.print(out);
        std::cout << out.str() << "\n";
    }
    // Exit 0 only for kRegistered; any other code, even with a printed reply, exits 1.
    return code == WireguardAPI::kRegistered ? 0 : 1;
}

int cmdX25519(const char* scalarHex, const char* pointHex)
{
    unsigned char scalar[32], point[32], out[32];
    // Each argument must decode to 32 bytes, which the message states as 64 hex digits.
    if (!WireguardKeyGen::keyFromHex(scalar, scalarHex) || !WireguardKeyGen::keyFromHex(point, pointHex)) {
        std::cout << "error: each argument must be 64 hexadecimal digits\n";
        return 1;
    }
    WireguardFieldElement::curve25519_generic(out, scalar, point);
    // 64 hex digits plus the terminating NUL.
    char hex[65];
    WireguardKeyGen::keyToHex(hex, out);
    std::cout << hex << "\n";
    return 0;
}

// Reads like wg pubkey: one line, its final line feed optional.
int cmdWgPubkey()
{
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    // Only one trailing line feed is stripped; a carriage return before it stays and fails the
    // Base64 decode.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    unsigned char privateKey[32], publicKey[32];
    if (!WireguardKeyGen::keyFromBase64(privateKey, text.c_str())) {
        std::cout << "error: not a Base64 WireGuard key\n";
        return 1;
    }
    WireguardKeyGen::curve25519GeneratePublic(publicKey, privateKey);
    // 32 bytes encode to 44 Base64 characters (4 × ceil(32/3)), plus the NUL.
    char base64[45];
    WireguardKeyGen::keyToBase64(base64, publicKey);
    std::cout << base64 << "\n";
    return 0;
}

} // namespace

int main(int argc, char** argv, char** envp)
{
    // As the daemon: what platform/ and a failing thread report goes to the log.
    logPlatformDiagnostics();
    // Set before dispatch so that every command sees the process environment through it.
    g_EnvironmentVariables = envp;
    if (argc < 2)
        return usage();

    const char* cmd = argv[1];
    // Most commands check their argument count here; token and register check it themselves after
    // taking "--test", and anything unmatched prints usage with exit 2.
    if (!strcmp(cmd, "json") && argc == 2)
        return cmdJson();
    if (!strcmp(cmd, "run") && argc >= 3)
        return cmdRun(argc - 2, argv + 2);
    if (!strcmp(cmd, "probe") && argc == 2)
        return cmdProbe();
    if (!strcmp(cmd, "log") && argc >= 3)
        return cmdLog(argc - 2, argv + 2);
    if (!strcmp(cmd, "token"))
        return cmdToken(argc - 2, argv + 2);
    if (!strcmp(cmd, "register"))
        return cmdRegister(argc - 2, argv + 2);
    if (!strcmp(cmd, "x25519") && argc == 4)
        return cmdX25519(argv[2], argv[3]);
    if (!strcmp(cmd, "wg-pubkey") && argc == 2)
        return cmdWgPubkey();
    return usage();
}
