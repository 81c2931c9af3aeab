#pragma once

#include "connect/connection.h"
#include "util/nstring.h"
#include "util/observer.h"
#include "util/thread.h"

#include <cstdint>
#include <memory>

// Kinds of the records an OpenVPNManager hands to its observers.
enum OVPNMgmtMsgType : uint32_t {
    mtOVPNMgmtMsgTypeStopped = 1,
    mtOVPNMgmtMsgTypeByteCount = 2,
    mtOVPNMgmtMsgTypeEcho = 3,
    mtOVPNMgmtMsgTypeHold = 4,
    mtOVPNMgmtMsgTypeLog = 5,
    mtOVPNMgmtMsgTypePassword = 6,
    mtOVPNMgmtMsgTypeProxy = 7,
    mtOVPNMgmtMsgTypeState = 8,
    mtOVPNMgmtMsgTypeNeedOk = 9,
    mtOVPNMgmtMsgTypeNeedStr = 10,
    mtOVPNMgmtMsgTypePkcs11IdCount = 11,
    mtOVPNMgmtMsgTypeMax = 12,
};

// One management message. text is the message after its ">WORD:" prefix; it
// is valid only during the notify call and the receiver may change it in place.
struct OVPNMgmtMessage {
    uint32_t type;
    char* text;
};

// Client of the management interface of one running openvpn. Its thread
// connects (to a Unix-domain path when the host begins with '/'), answers the
// hold and start-up steps itself and hands every other real-time message to
// its observers, on its own thread. Commands are queued and each one is sent
// once the reply to the one before has arrived.
//
// Lifetime: stop() makes the thread end within about 100 ms without notifying
// or sending anything more; the owner then waits for m_running to clear before
// deleting. The destructor does that wait itself as a last resort.
class OpenVPNManager : public Thread, private Connection, public Subject {
public:
    enum ManagementCommandType : int32_t {
        // Completed by a status line ("SUCCESS:") and the "END" of the list it
        // returns, in either order, or at once by an "ERROR:" line.
        ReplyThenList = 0,
        SingleReply = 1,
        PasswordReply = 2,
    };

    enum CredentialsResult : int32_t {
        CredentialsQueued = 0,
        // A value held a line break: nothing was queued or sent. The login
        // cannot go on; the connection has failed as an authentication failure.
        CredentialsRefused = 1,
    };

    struct ManagementCommand {
        // The whole command with its closing "\n".
        CString text;
        ManagementCommandType type;
        // Reply lines seen so far for a ReplyThenList command.
        bool seenStatus = false;
        bool seenEnd = false;
    };

    struct Private;

    static constexpr int kReadBufferSize = 4096;
    static constexpr int kTimeoutMs = 2000;
    static constexpr int kConnectTries = 4;
    static constexpr int kConnectDelayMs = 500;
    static constexpr int kMaxEmptyReads = 20;
    static constexpr const char* kMadeUpConnectingState = "1599758849,CONNECTING,,,,,,";

    // host is a Unix-domain path (port unused) or a loopback address.
    OpenVPNManager(const char* host, int port, int index);
    ~OpenVPNManager() override;

    void prepare();
    void createManagementPass();
    CString managementPasword() const;

    // Queues a command (without its line end). A command holding a line break
    // is refused (false) and nothing is queued: it would inject further commands.
    bool sendCommand(const char* text, ManagementCommandType type);
    // Sends the oldest queued command again; false when none can be sent.
    bool sendCommand();
    // Queues the username and password answers of the 'Auth' prompt, each
    // value quoted and escaped as the management interface reads it.
    CredentialsResult sendCredentials(const char* username, const char* password);
    // True once sendCredentials has refused a value.
    bool credentialsRefused() const;

    // Completes the oldest command on a reply line; false when none waits.
    bool nextCommand(bool errorReply = false);
    // Splits received bytes into lines and handles them; length 0 means data
    // is a terminated text.
    void parseOVPNMessage(const char* data, int length);

    // Limit of one connect attempt and one read (kTimeoutMs unless changed);
    // set before start().
    void setReadTimeout(int timeoutMs);
    const char* managementHost() const;

    // The value in double quotes with '\' and '"' escaped by a backslash;
    // false (out untouched) when the value holds a CR or LF.
    static bool quoteArgument(const char* value, CString& out);

    void run() override;

private:
    void notifyMessage(uint32_t type, char* text);
    void handleLine(char* line, int length);
    // Sends the head command's text; the lock is held.
    void sendHeadLocked();
    // Sleeps up to ms, in short steps; false when the stop flag was raised.
    bool pause(int ms);
    // Waits for bytes or the read time-out in short steps; the count read,
    // 0 for none.
    int readSome(char* buffer, int size);

    std::unique_ptr<Private> m_private;
};
