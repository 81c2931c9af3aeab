// A stand-in for openvpn in the connector tests: it takes openvpn's command
// line, serves the management interface on the Unix socket it names and plays
// one scenario, chosen by PELLORIX_FAKE_OVPN_SCENARIO:
//   connect        the whole login; stays connected until "signal SIGINT"
//   connect-error  as connect, but the tunnel comes up with errors
//   drop           as connect, then ends by itself once connected
//   nosocket       never opens the management socket
//   mute           accepts the manager and never says a word
// What it sees goes to the file PELLORIX_FAKE_OVPN_RECORD, one line each:
//   "start <pid> <args...>", "overlap <pid>" (another fake of the same
//   management path was still alive), "recv <command>", "exit <pid>".
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::string g_record;

void record(const std::string& line)
{
    if (g_record.empty())
        return;
    int fd = open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
    }
    close(fd);
}

bool sendText(int fd, const std::string& text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

// One line from the manager, without its line end; false at the end.
bool readLine(int fd, std::string& pending, std::string& line)
{
    for (;;) {
        size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        char buffer[512];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending.append(buffer, size_t(n));
    }
}

void sleepForever()
{
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    const char* recordPath = getenv("PELLORIX_FAKE_OVPN_RECORD");
    g_record = recordPath ? recordPath : "";
    std::string scenario = getenv("PELLORIX_FAKE_OVPN_SCENARIO") ? getenv("PELLORIX_FAKE_OVPN_SCENARIO") : "connect";

    std::string start = "start " + std::to_string(getpid());
    std::string managementPath;
    for (int i = 1; i < argc; ++i) {
        start += " ";
        start += argv[i];
        if (strcmp(argv[i], "--management") == 0 && i + 1 < argc)
            managementPath = argv[i + 1];
    }
    record(start);

    // A second fake of one connector while the first still runs is what the
    // tests look for: the lock is held for the life of the process.
    if (!managementPath.empty()) {
        std::string lockPath = managementPath + ".fake-lock";
        int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
            record("overlap " + std::to_string(getpid()));
            flock(lock, LOCK_EX);
        }
    }

    if (scenario == "nosocket" || managementPath.empty())
        sleepForever();

    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", managementPath.c_str());
    unlink(managementPath.c_str());
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
        record("error bind " + std::to_string(errno));
        return 1;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return 1;
    if (scenario == "mute")
        sleepForever();

    sendText(fd, ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n");
    sendText(fd, ">HOLD:Waiting for hold release:0\r\n");

    std::string pending;
    std::string line;
    bool released = false;
    bool loggedIn = false;
    int exitCode = 0;
    while (readLine(fd, pending, line)) {
        record("recv " + line);
        if (line == "log all on") {
            sendText(fd, ">LOG:1,I,history line\r\nEND\r\nSUCCESS: real-time log notification set to ON\r\n");
        } else if (line == "hold release") {
            sendText(fd, "SUCCESS: hold release succeeded\r\n");
            if (!released) {
                released = true;
                sendText(fd, ">PASSWORD:Need 'Auth' username/password\r\n");
            }
        } else if (line.compare(0, 9, "username ") == 0) {
            sendText(fd, "SUCCESS: 'Auth' username entered, but not yet verified\r\n");
        } else if (line.compare(0, 9, "password ") == 0) {
            sendText(fd, "SUCCESS: 'Auth' password entered, but not yet verified\r\n");
            if (!loggedIn) {
                loggedIn = true;
                sendText(fd, ">STATE:1,WAIT,,,,,,\r\n");
                sendText(fd, ">STATE:1,AUTH,,,,,,\r\n");
                sendText(fd, ">LOG:1,I,PUSH: Received control message: 'PUSH_REPLY,dhcp-option DNS 10.8.0.1,"
                             "route-gateway 10.8.0.1,topology subnet'\r\n");
                if (scenario == "connect-error")
                    sendText(fd, ">STATE:1,CONNECTED,ERROR,10.8.0.2,192.0.2.1,1194,,,fd00::1\r\n");
                else
                    sendText(fd, ">STATE:1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,fd00::1\r\n");
                sendText(fd, ">BYTECOUNT:1200,3400\r\n");
                if (scenario == "drop") {
                    exitCode = 3;
                    break;
                }
            }
        } else if (line == "signal SIGINT") {
            sendText(fd, "SUCCESS: signal SIGINT thrown\r\n");
            sendText(fd, ">STATE:2,EXITING,SIGINT,,,,,\r\n");
            break;
        } else {
            sendText(fd, "SUCCESS: done\r\n");
        }
    }
    close(fd);
    close(listener);
    unlink(managementPath.c_str());
    record("exit " + std::to_string(getpid()));
    return exitCode;
}
