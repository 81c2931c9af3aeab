/*
 * Talks to one openvpn management interface on its own thread. run connects with retries, then
 * reads in short polls; parseOVPNMessage splits the bytes into lines and handleLine turns '>'
 * notifications into OVPNMgmtMessages or answers them with commands, while reply lines retire the
 * command at the queue's head. Commands from any thread go into a queue under Private::lock: only
 * the head is sent, and the next one goes out when a SUCCESS, ERROR or END line retires it. Once
 * m_stopped is set, observers get nothing more.
 */
#include "protocol/openvpnmanager.h"

#include "log/log.h"
#include "protocol/workerscope.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <deque>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

struct OpenVPNManager::Private {
    CString host;
    int32_t port = 0;
    int32_t index = 0;
    // By count, not a C string: a NUL byte in it must not cut it.
    std::string partialLine;
    CString managementPassword;
    // The head is the command sent and awaiting its reply; the others wait their turn.
    std::deque<std::unique_ptr<ManagementCommand>> commands;
    // Guards the queue, the socket's sends and its closing: commands come
    // from other threads too. Never held during a notification.
    mutable Mutex lock;
    bool credentialsRefused = false;
    // openvpn closed the socket (it is ending): no reason to wait on it.
    std::atomic<bool> peerClosed{false};
    // Read wait of one readSome call, in milliseconds.
    int readTimeoutMs = OpenVPNManager::kTimeoutMs;
};

namespace {

// Poll and sleep step, so a stop is seen within 50 ms.
constexpr int kStepMs = 50;

bool startsWith(const char* text, const char* prefix)
{
    // Unlike the connector's version this has no null check; every caller passes text.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool holdsLineBreak(const char* text)
{
    // Null text holds no line break.
    return text && strpbrk(text, "\r\n") != nullptr;
}

} // namespace

OpenVPNManager::OpenVPNManager(const char* host, int port, int index)
    : Thread(), Connection(host, port, false), Subject(), m_private(new Private)
{
    setTimeout(kTimeoutMs);
    m_private->host = host;
    m_private->port = port;
    m_private->index = index;
}

OpenVPNManager::~OpenVPNManager()
{
    // The thread must end before Private goes, as it uses the queue and lock.
    stop();
    if (m_running) {
        // On its own thread the wait below would never end, because the loop it waits for runs on
        // that same thread.
        if (WorkerScope::runs(this)) {
            // The thread goes on after the notification that deletes it.
            error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNManager: Deleted from its own thread");
        } else {
            while (m_running)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // The queue is cleared under the lock, as other threads may still queue commands.
    Guard guard(m_private->lock);
    m_private->commands.clear();
}

void OpenVPNManager::prepare()
{
    createManagementPass();
}

void OpenVPNManager::createManagementPass()
{
    srand(unsigned(time(nullptr)));
    char password[16];
    for (int i = 0; i < 15; ++i)
        password[i] = char((rand() & 93) + 33);
    password[15] = '\0';
    Guard guard(m_private->lock);
    // parseOVPNMessage sends this password once and then clears it.
    m_private->managementPassword = password;
}

CString OpenVPNManager::managementPasword() const
{
    Guard guard(m_private->lock);
    return m_private->managementPassword;
}

void OpenVPNManager::setReadTimeout(int timeoutMs)
{
    // Sets both the read loop's wait and the connection's own timeout.
    m_private->readTimeoutMs = timeoutMs;
    setTimeout(timeoutMs);
}

const char* OpenVPNManager::managementHost() const
{
    return m_private->host.m_text ? m_private->host.m_text : "";
}

bool OpenVPNManager::quoteArgument(const char* value, CString& out)
{
    // A line break would end the command early and start another one.
    if (holdsLineBreak(value))
        return false;
    std::string quoted = "\"";
    for (const char* p = value ? value : ""; *p; ++p) {
        // Quotes and backslashes are escaped: a"b becomes "a\"b".
        if (*p == '"' || *p == '\\')
            quoted += '\\';
        quoted += *p;
    }
    quoted += '"';
    out.Set(quoted.c_str(), int(quoted.size()));
    return true;
}

void OpenVPNManager::sendHeadLocked()
{
    // Only the head is sent, and only while connected.
    if (m_private->commands.empty() || state() != stConnected)
        return;
    const CString& text = m_private->commands.front()->text;
    // An empty head was already sent and is waiting for the rest of its reply.
    if (text.IsEmpty())
        return;
    // A failed send is not retried: the socket's state becomes an I/O error.
    send(text.m_text, text.Length());
}

bool OpenVPNManager::sendCommand(const char* text, ManagementCommandType type)
{
    // A line break would let one command carry a second.
    if (holdsLineBreak(text)) {
        error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNManager: Refused a command holding a line break");
        return false;
    }
    std::unique_ptr<ManagementCommand> command(new ManagementCommand);
    command->text = text ? text : "";
    command->text.Append("\n");
    command->type = type;
    Guard guard(m_private->lock);
    m_private->commands.push_back(std::move(command));
    // Sent at once only into an empty queue; otherwise it waits for the earlier replies.
    if (m_private->commands.size() == 1)
        sendHeadLocked();
    return true;
}

bool OpenVPNManager::sendCommand()
{
    Guard guard(m_private->lock);
    // Resends the head unless it was already answered in part.
    if (m_private->commands.empty() || state() != stConnected || m_private->commands.front()->text.IsEmpty())
        return false;
    const CString& text = m_private->commands.front()->text;
    return send(text.m_text, text.Length());
}

OpenVPNManager::CredentialsResult OpenVPNManager::sendCredentials(const char* username, const char* password)
{
    CString user;
    CString pass;
    // If either value can't be quoted, neither is sent.
    if (!quoteArgument(username, user) || !quoteArgument(password, pass)) {
        {
            Guard guard(m_private->lock);
            m_private->credentialsRefused = true;
        }
        error(__FILE__, __FUNCTION__, __LINE__,
              "OpenVPNManager: The user name or password holds a line break; nothing was sent");
        return CredentialsRefused;
    }
    CString command;
    // Two commands are queued; the password goes out once the username's reply retires the first.
    command.Format("username \"Auth\" %s", user.m_text);
    sendCommand(command.m_text, SingleReply);
    command.Format("password \"Auth\" %s", pass.m_text);
    sendCommand(command.m_text, SingleReply);
    return CredentialsQueued;
}

bool OpenVPNManager::credentialsRefused() const
{
    Guard guard(m_private->lock);
    return m_private->credentialsRefused;
}

bool OpenVPNManager::nextCommand(bool errorReply)
{
    Guard guard(m_private->lock);
    auto& commands = m_private->commands;
    if (commands.empty())
        return false;
    ManagementCommand* head = commands.front().get();
    // Never sent again.
    head->text.Set("", 0);
    // "log all on" gets a SUCCESS and a history list ended by END: the first of the two turns it
    // into a single reply and the second removes it, while an error removes it at once.
    if (head->type == ReplyThenList && !errorReply) {
        // openvpn may close the list before or after its status line.
        head->type = SingleReply;
        return true;
    }
    // Removes the head and sends the next command, if any.
    commands.pop_front();
    sendHeadLocked();
    return true;
}

void OpenVPNManager::notifyMessage(uint32_t type, char* text)
{
    // Once told to stop, nothing more reaches the observers.
    if (m_stopped)
        return;
    // The text pointer is handed on as is, valid only during the notification.
    OVPNMgmtMessage message{type, text};
    notify(&message);
}

void OpenVPNManager::handleLine(char* line, int length)
{
    if (m_stopped)
        return;
    // Lines starting with '>' are notifications and never end a command.
    if (line[0] == '>') {
        struct Word {
            const char* word;
            uint32_t type;
        };
        static const Word kWords[] = {
            {"LOG:", mtOVPNMgmtMsgTypeLog},
            {"STATE:", mtOVPNMgmtMsgTypeState},
            {"HOLD:", mtOVPNMgmtMsgTypeHold},
            {"PASSWORD:", mtOVPNMgmtMsgTypePassword},
            {"PROXY:", mtOVPNMgmtMsgTypeProxy},
            {"INFO:", 0},
            {"NEED-OK:", mtOVPNMgmtMsgTypeNeedOk},
            {"NEED-STR:", mtOVPNMgmtMsgTypeNeedStr},
            {"ECHO:", mtOVPNMgmtMsgTypeEcho},
            {"BYTECOUNT:", mtOVPNMgmtMsgTypeByteCount},
        };
        const char* rest = line + 1;
        for (const Word& word : kWords) {
            if (!startsWith(rest, word.word))
                continue;
            // Observers get the text after the prefix.
            char* text = line + 1 + strlen(word.word);
            // HOLD is answered here and never reaches the observers.
            if (word.type == mtOVPNMgmtMsgTypeHold) {
                sendCommand("hold off", SingleReply);
                sendCommand("hold release", SingleReply);
            } else if (word.type == 0) {
                // Copied into a writable buffer, as notifyMessage takes char*.
                std::vector<char> state(kMadeUpConnectingState,
                                        kMadeUpConnectingState + strlen(kMadeUpConnectingState) + 1);
                notifyMessage(mtOVPNMgmtMsgTypeState, state.data());
                // A stop during the pause ends handling without sending the commands.
                if (!pause(100))
                    return;
                sendCommand("state on", SingleReply);
                ByteArray<32> bytecount("bytecount %d", 1);
                sendCommand(bytecount.Str(), SingleReply);
                sendCommand("log all on", ReplyThenList);
            } else {
                notifyMessage(word.type, text);
            }
            return;
        }
        // An unknown '>' prefix is ignored.
        return;
    }
    (void)length;
    bool queued;
    {
        Guard guard(m_private->lock);
        queued = !m_private->commands.empty();
    }
    // A reply with no command waiting is ignored.
    if (!queued)
        return;
    // A list ends with "END" alone: lines of a log record that runs over
    // several lines (openvpn logs a CRL's text whole) may begin with it.
    if (startsWith(line, "ERROR:"))
        nextCommand(true);
    else if (startsWith(line, "SUCCESS:") || strcmp(line, "END") == 0)
        nextCommand(false);
}

void OpenVPNManager::parseOVPNMessage(const char* data, int length)
{
    if (!data)
        return;
    // A length of 0 means the data is read up to its NUL.
    if (length == 0)
        length = int(strlen(data));
    // The partial line and the new bytes, joined by their counts: a full read
    // carries no terminator.
    std::vector<char> text(m_private->partialLine.begin(), m_private->partialLine.end());
    m_private->partialLine.clear();
    text.insert(text.end(), data, data + length);
    // The added NUL lets the last line be used as a C string; total leaves it out.
    text.push_back('\0');
    const int total = int(text.size()) - 1;
    int position = 0;
    while (position < total && !m_stopped) {
        bool passwordPending;
        {
            Guard guard(m_private->lock);
            passwordPending = !m_private->managementPassword.IsNull();
        }
        // While a password is pending, the first ':' ends the prompt and the password is answered
        // instead of a line being read.
        const char separator = passwordPending ? ':' : '\n';
        char* start = text.data() + position;
        char* found = static_cast<char*>(memchr(start, separator, size_t(total - position)));
        if (!found) {
            // An incomplete tail is kept for the next read.
            m_private->partialLine.assign(start, size_t(total - position));
            break;
        }
        position = int(found - text.data()) + 1;
        if (passwordPending) {
            CString password;
            {
                Guard guard(m_private->lock);
                password = m_private->managementPassword;
                // Cleared under the lock, so the password is sent only once.
                m_private->managementPassword = CString();
            }
            sendCommand(password.m_text, PasswordReply);
            continue;
        }
        char* end = found;
        // A CRLF ending loses its CR too.
        if (end > start && end[-1] == '\r')
            --end;
        *end = '\0';
        handleLine(start, int(end - start));
    }
}

bool OpenVPNManager::pause(int ms)
{
    while (ms > 0 && !m_stopped) {
        int step = ms < kStepMs ? ms : kStepMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(step));
        ms -= step;
    }
    return !m_stopped;
}

int OpenVPNManager::readSome(char* buffer, int size)
{
    char* held = nullptr;
    int heldCount = 0;
    readBuffer(held, heldCount);
    if (heldCount > 0) {
        // Buffered bytes come first, at most size - 1 of them, followed by a NUL.
        int count = heldCount < size - 1 ? heldCount : size - 1;
        memcpy(buffer, held, size_t(count));
        buffer[count] = '\0';
        return count;
    }
    // Waits in short steps so that a stop is seen at once.
    int left = m_private->readTimeoutMs > 0 ? m_private->readTimeoutMs : kTimeoutMs;
    while (left > 0 && !m_stopped) {
        int step = left < kStepMs ? left : kStepMs;
        pollfd entry{descriptor(), POLLIN, 0};
        int rc = poll(&entry, 1, step);
        if (rc > 0) {
            int n = tryRecv(buffer, size);
            // Readable with 0 bytes means openvpn closed the socket; run then reports it stopped.
            if (n == 0)
                m_private->peerClosed = true;
            return n > 0 ? n : 0;
        }
        // An interrupted poll keeps waiting; any other error counts as an empty read.
        if (rc < 0 && errno != EINTR)
            return 0;
        left -= step;
    }
    return 0;
}

void OpenVPNManager::run()
{
    // The destructor tells a deletion from inside its own notifications.
    WorkerScope scope(this);
    // Gives openvpn 100 ms to open its socket before the first try.
    if (!pause(100))
        return;

    bool connected = false;
    for (int attempt = 0; attempt < kConnectTries && !m_stopped; ++attempt) {
        {
            // Connecting under the lock keeps sends from other threads off a half-made socket.
            Guard guard(m_private->lock);
            connected = connect();
        }
        if (connected || !pause(kConnectDelayMs))
            break;
    }
    if (!connected) {
        // A stop asked for is not reported as a failure.
        if (!m_stopped) {
            error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNManager: Can't connect to OpenVPN manager: (%s:%d)",
                  managementHost(), m_private->port);
            char empty[1] = {'\0'};
            notifyMessage(mtOVPNMgmtMsgTypeStopped, empty);
        }
        m_stopped = true;
    }

    std::vector<char> buffer(kReadBufferSize, '\0');
    {
        Guard guard(m_private->lock);
        m_private->managementPassword = CString();
    }

    int emptyReads = 0;
    char empty[1] = {'\0'};
    while (!m_stopped) {
        // A closed or disconnected socket ends the dialogue and tells the observers.
        if (state() == stDisconnected || m_private->peerClosed) {
            info(__FILE__, __FUNCTION__, __LINE__, "OpenVPNManager: The manager was disconnected");
            notifyMessage(mtOVPNMgmtMsgTypeStopped, empty);
            break;
        }
        int count = readSome(buffer.data(), kReadBufferSize);
        if (count > 0) {
            parseOVPNMessage(buffer.data(), count);
            if (m_stopped)
                break;
            emptyReads = 0;
            continue;
        }
        if (m_stopped)
            break;
        // After kMaxEmptyReads empty reads in a row, each a read wait plus a 50 ms pause, the
        // dialogue counts as lost.
        if (emptyReads >= kMaxEmptyReads) {
            error(__FILE__, __FUNCTION__, __LINE__, "OpenVPNManager: Couldn't read data from the manager socket");
            notifyMessage(mtOVPNMgmtMsgTypeStopped, empty);
            break;
        }
        if (!pause(kStepMs))
            break;
        ++emptyReads;
    }

    // Set before disconnecting so that no sends or notifications follow.
    m_stopped = true;
    {
        Guard guard(m_private->lock);
        disconnect();
    }
}
