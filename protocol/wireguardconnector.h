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
#include "protocol/wireguardmonitor.h"
#include "util/nstring.h"
#include "util/outputfilerun.h"
#include "util/qjson.h"
#include "util/thread.h"
#include "util/wireguardipcapi.h"

// Brings WireGuard tunnels up and down through wg-quick. Its key files are
// defined in wireguardkeyfiles.cpp; its two worker threads (wireguardmonitor)
// reach it only as a WireguardWorkerHost.
//
// One attempt at a time: connect owns an attempt until it has announced its
// outcome; after that exactly one teardown (a command's or the monitor's) owns
// it. A disconnect that arrives while connect still owns the attempt raises
// the cancel flag, ends a wg-quick up under way and waits for connect to end
// the attempt (tunnel down, DISCONNECTED). Every wg-quick run has a time limit.
// The worker threads of an attempt are stopped and waited for before its
// final state goes out, and before the next attempt starts, so they never
// touch the next attempt's tunnel.
class WireguardConnector : public VPNConnector, private WireguardWorkerHost {
public:
    using ByteCount = WireguardByteCount;
    using WireguardMonitor = ::WireguardMonitor;
    using WireguardSendBytes = ::WireguardSendBytes;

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
    // The tunnel's DNS server when neither the request nor the backend names
    // one, and what the DNS repair falls back to after the tunnel.
    static constexpr const char* kDefaultDNS = "192.168.0.1";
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

    const char* adapterName() const override { return m_adapterName.m_chars; }
    const char* configFilePath() const { return m_configFilePath.m_chars; }
    std::uint32_t attempt() const override { return m_attempt.load(); }
    bool cancelled() const override { return m_cancelled.load(); }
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
    bool checkConnectivity() override;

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
    void pause(int ms) const override;
    bool internetAndDNSAvailable() const override;
    bool internetAlive() const override;
    bool disconnectFromMonitor(const char* adapterName, std::uint32_t attempt, bool* tornDown) override;
    bool emptyConfigFolder() override;
    void notifyObservers(ConnectorEvent* event) override;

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
