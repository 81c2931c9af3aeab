#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <pthread.h>
#include <string>

#include "core/commandparameters.h"
#include "platform/systempaths.h"
#include "protocol/vpnconnector.h"
#include "util/nstring.h"
#include "util/outputfilerun.h"
#include "util/qjson.h"
#include "util/thread.h"

// Brings WireGuard tunnels up and down through wg-quick.
//
// The key files (wireguardkeygen.cpp) and the byte-count request
// (util/wireguardipcapi.cpp) are defined beside their own pieces.
//
// One attempt at a time: connect owns an attempt until it has announced its
// outcome; after that exactly one teardown (a command's or the monitor's) owns
// it. A disconnect that arrives while connect still owns the attempt raises
// the cancel flag, ends a wg-quick up under way and waits for connect to end
// the attempt (tunnel down, DISCONNECTED). Every wg-quick run has a time limit.
// The worker threads of an attempt are stopped and waited for before its
// final state goes out, and before the next attempt starts, so they never
// touch the next attempt's tunnel.
class WireguardConnector : public VPNConnector {
public:
    // The tunnel's byte counters as the userspace API reports them.
    class ByteCount {
    public:
        std::uint64_t bytesSent() const { return sent; }
        std::uint64_t bytesReceived() const { return received; }

        // Asks the tunnel of the wg-quick interface name for its counters.
        // True when the record holds a complete reply's counts; false with
        // errno set otherwise (a reply that names no peer is not a count).
        static bool getWireguardByteCount(const char* name, std::unique_ptr<ByteCount>& count);

        std::uint64_t sent = ~std::uint64_t(0);
        std::uint64_t received = ~std::uint64_t(0);
    };

    // Proves that the tunnel carries traffic, then watches it every 10 s.
    class WireguardMonitor : public Thread {
    public:
        explicit WireguardMonitor(WireguardConnector* connector);
        ~WireguardMonitor() override;
        void run() override;

    private:
        // The check of the watch loop; false when it tore the connection down.
        bool watchCheck(std::uint32_t epoch, const char* adapterName, int& elapsedMs);
        void tearDown(std::uint32_t epoch, const char* adapterName);

        WireguardConnector* m_wgConnector;
    };

    // Sends the tunnel's byte counts to the observers once a second.
    class WireguardSendBytes : public Thread {
    public:
        explicit WireguardSendBytes(WireguardConnector* connector);
        ~WireguardSendBytes() override;
        void run() override;

    private:
        WireguardConnector* m_wgConnector;
    };

    enum DisconnectSource : std::uint32_t { dsCommand = 0, dsMonitor = 1 };

    // Registers a public key with the backend: 0 when it was accepted, with
    // the backend's reply in reply.
    using PeerRegistration = std::function<int(const char* user, const char* password, const char* publicKey,
                                               const char* server, qjson::value& reply, bool apiTest)>;

    // What the connector reaches outside itself besides files and wg-quick.
    // Empty members take the real thing (no registration: every one fails).
    struct Services {
        PeerRegistration registerPeer;
        std::function<void(int ms)> sleepMs;
        std::function<bool()> internetAndDNSAvailable;
        std::function<bool()> internetAlive;
    };

    static constexpr int kLogId = 2;
    static constexpr const char* kLogFolder = SystemPaths::fixed(SystemPath::LogFolder);
    // How long connect waits for the tunnel's interface-name file.
    static constexpr int kServiceStartLimitMs = 30000;
    // How long one wg-quick up or down may run before it is ended.
    static constexpr int kWgQuickLimitMs = 30000;
    // kWgQuickLimitMs, or the shorter limit the environment sets for tests.
    static int wgQuickLimitMs();

    explicit WireguardConnector(Services services = Services());
    ~WireguardConnector() override;

    bool connect(const CommandParameters* params) override;
    bool disconnect() override;
    // A teardown: the adapter name selects its configuration file (null or
    // empty: the current one); attempt 0 stands for the current attempt, an
    // older one leaves the current attempt alone. True when wg-quick down
    // succeeded.
    bool disconnect(DisconnectSource source, const char* adapterName, bool abnormal, unsigned int attempt);
    // Cancels an attempt under way (its wg-quick up is ended) and refuses
    // every later connect.
    void shutDown() override;

    // Empties the WireGuard folder unless an attempt is under way (a new one
    // cannot start meanwhile); false when it was not emptied.
    bool wipeConfigFolderWhileIdle();

    // Key files of the WireGuard folder: "<folder>/private" and "<folder>/public".
    // The folder holds the private key: whoever makes it makes it 0700
    // (FileSystem::MakePath(folder, 0700)); the files are 0600.
    static CString getPrivKeyFilePath();
    static CString getPubKeyFilePath();
    // Makes and stores a new pair unless both files hold a usable key.
    static bool createKeyPairIfNeeded();
    // Reads the two key texts into 45-byte buffers.
    static bool readKeyPair(char* privateKey, char* publicKey);
    // Empties the WireGuard folder (keys and configuration files).
    static bool wipeConfigFolder();

    // The WireGuard folder of the support folder.
    static CString getWireguardConfigFolder();

    // Values that go into the configuration file, checked before it is
    // written: wg-quick runs lines of that file as root.
    static bool isValidServerName(const char* text);
    static bool isValidDNSAddress(const char* text);
    // A JSON string of digits or a JSON number, as a port 1..65535.
    static bool portFromReply(const qjson::value& value, int& port);

    // What the backend's registration reply gives the configuration file.
    struct TunnelSettings {
        std::string serverKey;
        std::string address;
        std::string dns;
        std::string port;
    };
    // Reads and checks the reply, with the defaults for an absent DNS server
    // or port; false, with an error line naming the field, for a reply that
    // must not reach the file.
    static bool readRegistrationReply(const qjson::value& reply, TunnelSettings& settings);

    // Present for the connector's shape; nothing calls them.
    bool setupConnection(const CommandParameters* params);
    bool runWireguardService();
    bool updateWireguardConfigFile();
    CString getWGBinPath() const;
    CString getWireguardBinPath() const;
    bool getTunnelStatus() const;

    const char* adapterName() const { return m_adapterName.m_chars; }
    const char* configFilePath() const { return m_configFilePath.m_chars; }
    std::uint32_t attempt() const { return m_attempt.load(); }
    bool cancelled() const { return m_cancelled.load(); }
    bool workersRunning() const { return m_monitor->m_running || m_sendBytes->m_running; }

    // ---- tuning (tests shorten them; a run takes the value at its start)
    // Time limits of one wg-quick up and of one down: kWgQuickLimitMs unless
    // the platform's setting shortens both.
    std::atomic<int> m_upLimitMs;
    std::atomic<int> m_downLimitMs;

private:
    enum Phase { phIdle, phConnecting, phUp, phTearingDown };

    bool setupWireguardAdapterName();
    bool setupWireguardConfigFilePath();
    bool createWireguardConfigFile();
    bool wgQuickToolUp();
    bool wgQuickToolDown(const char* adapterName);
    bool runWgQuick(const char* verb, const char* configPath, const char* logName, int limitMs,
                    OutputFileRun::Control* control);
    bool waitForServiceStarted();
    CString getWgQuickToolPath() const;
    bool checkConnectivity();

    // Waits until no attempt is being set up, announced or torn down and the
    // worker threads have ended, then opens a new attempt, whose number it
    // gives.
    bool beginAttempt(const CommandParameters* params, std::uint32_t& attempt);
    // The attempt is still connect's: not ended by a teardown made from
    // inside its announcement, nor followed by another. Under m_phaseMutex.
    bool stillConnecting(std::uint32_t attempt) const;
    // Raises the cancel flag and ends a wg-quick up under way. Under m_phaseMutex.
    void cancelAttempt();
    // Ends an attempt that did not come up; true when it was cancelled.
    bool endFailedAttempt(bool upRan);
    // disconnect; tornDown tells whether this call made the teardown.
    bool disconnectAttempt(DisconnectSource source, const char* adapterName, bool abnormal, unsigned int attempt,
                           bool* tornDown);
    // The teardown once it owns the attempt.
    bool runTeardown(DisconnectSource source, const char* adapterName, bool abnormal);
    // Stops both threads and waits for those not running this code.
    void stopWorkers();
    void startWorkers();
    void pause(int ms) const;
    bool internetAndDNSAvailable() const;
    bool internetAlive() const;

    std::atomic<bool> m_cancelled;
    std::atomic<std::uint32_t> m_attempt;
    std::unique_ptr<WireguardMonitor> m_monitor;
    std::unique_ptr<WireguardSendBytes> m_sendBytes;
    ByteArray<1024> m_configFilePath;
    ByteArray<32> m_adapterName;

    Services m_services;
    // Guards m_phase, m_announcing and m_owner, and with them who may move
    // the status of the current attempt.
    Mutex m_phaseMutex;
    Phase m_phase;
    // connect is notifying CONNECTED: a disconnect from inside that
    // notification tears down at once.
    bool m_announcing;
    // The thread that owns the attempt (connect's or the teardown's).
    pthread_t m_owner;
    // The wg-quick up runs of the current attempt (connect's and the
    // monitor's): a cancel ends the one under way and any later one.
    OutputFileRun::Control m_upRun;
};
