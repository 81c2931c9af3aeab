/*
 * Brings up and takes down a wg-quick tunnel for one connector. A connect checks the request's
 * server and DNS values, registers the local public key through the injected registerPeer service,
 * writes the tunnel's config file, runs wg-quick up after a trusted-path check, and polls until
 * the adapter's interface is shown; only then are the monitor and send-bytes workers started.
 * Every change of m_phase (idle, connecting, up, tearing down) happens under m_phaseMutex, and
 * m_attempt numbers each attempt so that a late disconnect or monitor call cannot touch a newer
 * one. A teardown stops the workers before wg-quick down and sets the phase back to idle last.
 */
#include "protocol/wireguardconnector.h"

#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "log/log.h"
#include "platform/platformenv.h"
#include "platform/systempaths.h"
#include "protocol/wireguardconfigfile.h"
#include "protocol/wireguardfolder.h"
#include "protocol/wireguardkeygen.h"
#include "protocol/wireguardtunnelrecord.h"
#include "protocol/workerscope.h"
#include "util/filesystem.h"
#include "util/network.h"
#include "util/outputfilerun.h"
#include "util/trustedpath.h"
#include "util/wireguardipcapi.h"

namespace {

// Port written to the config when the reply has no usable server_port; a valid reply value
// replaces it.
const char* const kDefaultPort = "81";
// Interval of pollSleep, the wait used by the loops that watch another thread or another phase
// change.
const int kPollMs = 10;

void pollSleep() { std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs)); }

// A teardown never waits for the thread it runs on.
void waitForEnd(Thread* thread)
{
    // A null thread returns at once. Otherwise the loop has no time bound: it ends only when the
    // worker clears m_running.
    if (!thread || WorkerScope::runs(thread))
        return;
    while (thread->m_running.load())
        pollSleep();
}

// The text of a JSON string without an embedded terminator, else false.
bool replyText(const qjson::value& value, std::string& text)
{
    // The value later reaches the validators and the config file as C text, which would stop at an
    // embedded NUL, so such text is refused rather than cut short.
    if (value.type != qjson::value::type_string || value.text.find('\0') != std::string::npos)
        return false;
    text = value.text;
    return true;
}

} // namespace

// ---------------------------------------------------------------- checks

bool WireguardConnector::isValidServerName(const char* text)
{
    // Null or empty text is refused before any scan.
    if (!text || !*text)
        return false;
    // Dotted IPv4 text is accepted here; any other text must pass the host-name rules below.
    if (CommandParameters::isValidIPv4(text))
        return true;
    // The bound of 254 means at most 254 bytes are read, and any longer text measures 254 and
    // fails the 253-character limit.
    size_t length = strnlen(text, 254);
    if (length > 253)
        return false;
    // Host name labels: letters, digits and inner hyphens.
    size_t labelLength = 0;
    // The loop runs up to the terminator, so the NUL closes the last label just as a dot does. For
    // "my-host.example", the dot closes a 7-character label and the NUL closes a 7-character one,
    // so the name is accepted.
    for (size_t i = 0; i <= length; ++i) {
        char c = text[i];
        if (c == '.' || c == 0) {
            // This refuses empty labels (a leading dot, "a..b" or a trailing dot), labels over 63
            // characters and labels ending in a hyphen. text[i - 1] is reached only when
            // labelLength is above zero, so i is at least 1 there.
            if (labelLength == 0 || labelLength > 63 || text[i - 1] == '-')
                return false;
            labelLength = 0;
            continue;
        }
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // A hyphen is allowed only after a label's first character, so "-a.b" fails; underscores,
        // spaces and any other byte fail too.
        if (!alnum && !(c == '-' && labelLength > 0))
            return false;
        ++labelLength;
    }
    return true;
}

// Accepts only text that inet_pton parses as an IPv4 or IPv6 address; host names are refused.
bool WireguardConnector::isValidDNSAddress(const char* text)
{
    // INET6_ADDRSTRLEN counts the terminator, so accepted text is at most INET6_ADDRSTRLEN - 1
    // characters. Longer text is refused without being parsed.
    if (!text || strnlen(text, INET6_ADDRSTRLEN) >= INET6_ADDRSTRLEN)
        return false;
    // The buffer is sized for an IPv6 address, so it also holds an IPv4 result; the parsed bytes
    // are not used.
    unsigned char address[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1;
}

// Accepts a string of 1 to 5 ASCII digits, a JSON integer or a finite double, and each must end in
// 1..65535. On failure port is left unchanged.
bool WireguardConnector::portFromReply(const qjson::value& value, int& port)
{
    long long number = 0;
    switch (value.type) {
    case qjson::value::type_string: {
        const std::string& text = value.text;
        // Up to 5 digits keeps std::stoll far from overflow. The loop below rules out signs and
        // spaces. "00080" gives 80, and "65536" gets through here but fails the range check below.
        if (text.empty() || text.size() > 5)
            return false;
        for (char c : text) {
            if (c < '0' || c > '9')
                return false;
        }
        number = std::stoll(text);
        break;
    }
    case qjson::value::type_int:
        number = value.int_value;
        break;
    case qjson::value::type_double:
        // Truncated toward zero; checked before the conversion, which is
        // undefined for values a 32-bit integer cannot hold.
        if (!std::isfinite(value.double_value) || value.double_value < 1.0 || value.double_value >= 65536.0)
            return false;
        // Example: 443.7 becomes 443.
        number = static_cast<long long>(value.double_value);
        break;
    default:
        return false;
    }
    // One range check for all three kinds: an int 0 or 70000 is refused, and so is "0".
    if (number < 1 || number > 65535)
        return false;
    port = static_cast<int>(number);
    return true;
}

// ---------------------------------------------------------------- life

WireguardConnector::WireguardConnector(Services services)
    : VPNConnector(), m_upLimitMs(wgQuickLimitMs()), m_downLimitMs(wgQuickLimitMs()), m_cancelled(false),
      m_attempt(0), m_monitor(new WireguardMonitor(this)), m_sendBytes(new WireguardSendBytes(this)),
      m_services(std::move(services)), m_phase(phIdle), m_announcing(false), m_owner()
{
}

// Reads the phase under the lock, then disconnects outside it when an attempt is under way or the
// status is not disconnected. The disconnect itself takes m_phaseMutex.
WireguardConnector::~WireguardConnector()
{
    bool busy;
    {
        Guard guard(m_phaseMutex);
        busy = m_phase != phIdle;
    }
    if (busy || !isDisconnected())
        disconnect();
    // A monitor that tore its tunnel down may still be ending.
    stopWorkers();
}

// Sleeps through the injected sleepMs service when one is set, otherwise on the calling thread.
// The timed waits of connect, the start check, the monitor check and teardown all go through here.
void WireguardConnector::pause(int ms) const
{
    if (m_services.sleepMs)
        m_services.sleepMs(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// An injected check takes the place of the Network default; the same holds for internetAlive
// below.
bool WireguardConnector::internetAndDNSAvailable() const
{
    return m_services.internetAndDNSAvailable ? m_services.internetAndDNSAvailable()
                                              : Network::isInternetAndDNSAvailable();
}

bool WireguardConnector::internetAlive() const
{
    return m_services.internetAlive ? m_services.internetAlive() : Network::isInternetAlive();
}

// The monitor's way in: the source is always dsMonitor and the disconnect always abnormal. An
// attempt number that is no longer current makes the call return false without touching the flag,
// and tornDown reports whether this call ran the teardown.
bool WireguardConnector::disconnectFromMonitor(const char* adapterName, std::uint32_t attempt, bool* tornDown)
{
    return disconnectAttempt(dsMonitor, adapterName, true, attempt, tornDown);
}

// Unlike wipeConfigFolderWhileIdle, this checks no phase and takes no lock.
bool WireguardConnector::emptyConfigFolder()
{
    return wipeConfigFolder();
}

void WireguardConnector::notifyObservers(ConnectorEvent* event)
{
    notify(event);
}

// Both workers are told to stop before either is waited for, so they wind down together.
// waitForEnd skips the calling thread, so a teardown run from the monitor does not wait for
// itself.
void WireguardConnector::stopWorkers()
{
    m_monitor->stop();
    m_sendBytes->stop();
    waitForEnd(m_monitor.get());
    waitForEnd(m_sendBytes.get());
}

// Called only once connect has marked the tunnel up, and paired with stopWorkers at teardown.
void WireguardConnector::startWorkers()
{
    m_monitor->start();
    m_sendBytes->start();
}

// ---------------------------------------------------------------- paths

CString WireguardConnector::getWireguardConfigFolder()
{
    // The same folder holds each adapter's .conf file and is the one wipeConfigFolder empties.
    return WireguardFolder::path();
}

CString WireguardConnector::getWgQuickToolPath() const
{
    // Without params the path is empty; callers treat IsEmpty as failure.
    CommandParameters* p = params();
    if (!p) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Invalid wg-quick tool bin path");
        return CString("");
    }
    // A null tools path gives "/wg-quick", which then still has to pass the trusted-path check.
    return CString::FormatStr("%s/wg-quick", p->connToolsBinPath() ? p->connToolsBinPath() : "");
}

CString WireguardConnector::getWGBinPath() const
{
    CommandParameters* p = params();
    // Unlike getWgQuickToolPath, missing params are not logged here.
    return CString::FormatStr("%s/wg", p && p->connToolsBinPath() ? p->connToolsBinPath() : "");
}

CString WireguardConnector::getWireguardBinPath() const
{
    CommandParameters* p = params();
    return CString::FormatStr("%s/wireguard", p && p->connToolsBinPath() ? p->connToolsBinPath() : "");
}

bool WireguardConnector::setupWireguardAdapterName()
{
    CommandParameters* p = params();
    if (!p) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardConnector: Invalid connection parameter, can't setup the adapter name");
        return false;
    }
    CString name = p->getAdapterName();
    // A null name becomes an empty adapter name.
    m_adapterName = name.m_text ? name.m_text : "";
    // Each call moves the attempt counter on, so a monitor or disconnect holding an older number
    // sees its attempt as superseded. setupConnection moves it too.
    m_attempt.fetch_add(1);
    return true;
}

bool WireguardConnector::setupWireguardConfigFilePath()
{
    CString folder = getWireguardConfigFolder();
    // wg-quick names the interface after the config file's base name, so adapter "wg0" gives
    // "<folder>/wg0.conf" and an interface that waitForServiceStarted looks for as "wg0".
    m_configFilePath.Format("%s/%s.conf", folder.m_text, m_adapterName.m_chars);
    return true;
}

// ---------------------------------------------------------------- connect

bool WireguardConnector::beginAttempt(const CommandParameters* p, std::uint32_t& attempt)
{
    // Repeats until the connector is idle with its workers ended; a stopping service or a tunnel
    // still up ends it with false instead.
    for (;;) {
        {
            Guard guard(m_phaseMutex);
            // Checked under the same lock that shutDown takes, so a stop either is refused here or
            // cancels the attempt that begins.
            if (isShutDown()) {
                error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: The service is stopping; no tunnel is started");
                // CONN_FAILED is set only when idle; during another attempt or a teardown, that
                // one owns the status.
                if (m_phase == phIdle)
                    setStatusSilently(CoreEnumTypes::CONN_FAILED);
                return false;
            }
            if (m_phase == phUp) {
                // The tunnel stays, and with it the status CONNECTED: a
                // DISCONNECT finds the connector by that status.
                error(__FILE__, __FUNCTION__, __LINE__,
                      "WireguardConnector: A tunnel is still up on this connector; no second one is started");
                return false;
            }
            if (m_phase == phIdle && !workersRunning()) {
                resetParams(p);
                // Cleared with the counter moving under the same lock: a
                // disconnect either comes before the attempt or cancels it.
                m_cancelled = false;
                // Clears an earlier cancel on the up-run control, or the new wg-quick up would
                // stop at once.
                m_upRun.reset();
                setupWireguardAdapterName();
                setupWireguardConfigFilePath();
                // Read after setupWireguardAdapterName has moved the counter, so the caller holds
                // the current attempt number.
                attempt = m_attempt.load();
                m_phase = phConnecting;
                m_announcing = false;
                // The owner thread lets a disconnect made from this same thread, such as one from
                // an observer, act at once instead of waiting for itself.
                m_owner = pthread_self();
                return true;
            }
        }
        // An earlier attempt is still being set up or torn down, or its
        // monitor is still ending.
        pollSleep();
    }
}

// Callers hold m_phaseMutex. The result is true only while this very attempt is still connecting.
bool WireguardConnector::stillConnecting(std::uint32_t attempt) const
{
    return m_phase == phConnecting && m_attempt.load() == attempt;
}

// Callers hold m_phaseMutex. Cancelling m_upRun ends a wg-quick up that was given it as its
// control.
void WireguardConnector::cancelAttempt()
{
    m_cancelled = true;
    m_upRun.cancel();
}

void WireguardConnector::shutDown()
{
    // Holding the lock across both steps means no attempt can begin between the shutdown flag and
    // the cancel.
    Guard guard(m_phaseMutex);
    VPNConnector::shutDown();
    if (m_phase == phConnecting)
        cancelAttempt();
}

// Prepares the adapter name and config path without claiming a phase, though the attempt counter
// still moves on.
bool WireguardConnector::setupConnection(const CommandParameters* p)
{
    if (!p) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardConnector: Invalid connection parameter, can't setup the connection");
        return false;
    }
    resetParams(p);
    if (!setupWireguardAdapterName())
        return false;
    setupWireguardConfigFilePath();
    return true;
}

bool WireguardConnector::connect(const CommandParameters* p)
{
    if (!p) {
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardConnector: Invalid connection parameter, can't setup the connection");
        return false;
    }
    std::uint32_t attempt = 0;
    // Either blocks until the connector is free, or fails on shutdown or on a tunnel already up.
    if (!beginAttempt(p, attempt))
        return false;

    updateAndNotifyVPNStatus(CoreEnumTypes::CONNECT_STARTED);
    if (!createWireguardConfigFile())
        return endFailedAttempt(false);

    // Each cancel check before wg-quick up ends with endFailedAttempt(false), since no tunnel part
    // exists to take down.
    pause(100);
    // Nothing of the tunnel exists yet: a cancel ends the attempt here.
    if (m_cancelled)
        return endFailedAttempt(false);
    updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTING);
    if (m_cancelled)
        return endFailedAttempt(false);

    bool started = false;
    // A failed up still leads to endFailedAttempt(true), so whatever wg-quick brought up before
    // failing is taken down.
    if (!wgQuickToolUp())
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wg-quick tool failed");
    else
        started = waitForServiceStarted();

    if (started) {
        bool announce = false;
        {
            // The decision is made under the lock. m_announcing tells a disconnect made from this
            // thread during the CONNECTED notice to tear down itself rather than leave it to
            // connect.
            Guard guard(m_phaseMutex);
            announce = !m_cancelled;
            m_announcing = announce;
        }
        if (announce) {
            // Sent outside the lock, so an observer may call disconnect from within the notice.
            updateAndNotifyVPNStatus(CoreEnumTypes::CONNECTED);
            Guard guard(m_phaseMutex);
            // A teardown made from inside the announcement has ended the
            // attempt already, and the next attempt may have begun since:
            // that one is not this call's to mark up.
            if (stillConnecting(attempt)) {
                m_announcing = false;
                m_phase = phUp;
                // When another thread has cancelled and is waiting, the phase still becomes up but
                // without workers; that waiting disconnect then sees the tunnel up and tears it
                // down.
                if (!m_cancelled)
                    startWorkers();
            }
            // True even when the tunnel was torn down during the announcement.
            return true;
        }
    }
    // Reached when the up failed, the interface never showed, or a cancel came before the
    // announcement.
    return endFailedAttempt(true);
}

// Ends the attempt and returns true only for a cancelled attempt, which ends as DISCONNECTED; any
// other case ends silently as CONN_FAILED.
bool WireguardConnector::endFailedAttempt(bool upRan)
{
    {
        Guard guard(m_phaseMutex);
        // Nothing was brought up and no one cancelled: a plain failure, with no teardown.
        if (!m_cancelled && !upRan) {
            setStatusSilently(CoreEnumTypes::CONN_FAILED);
            m_phase = phIdle;
            return false;
        }
    }
    if (m_cancelled)
        updateAndNotifyVPNStatus(CoreEnumTypes::REMOVING_ADAPTER);
    if (upRan)
        wgQuickToolDown(nullptr);
    {
        Guard guard(m_phaseMutex);
        // Checked again because a cancel may arrive while wg-quick down runs; once cancelled, the
        // attempt reports removal and DISCONNECTED.
        if (!m_cancelled) {
            setStatusSilently(CoreEnumTypes::CONN_FAILED);
            m_phase = phIdle;
            return false;
        }
    }
    updateAndNotifyVPNStatus(CoreEnumTypes::REMOVING_ADAPTER);
    updateAndNotifyVPNStatus(CoreEnumTypes::DISCONNECTED);
    Guard guard(m_phaseMutex);
    m_phase = phIdle;
    return true;
}

// Checks the request's values, registers the public key, reads the reply and writes the config
// file. Any failure returns false before anything is written.
bool WireguardConnector::createWireguardConfigFile()
{
    CommandParameters* p = params();
    if (!p)
        return false;

    // Everything below ends up in a file whose lines wg-quick runs as root.
    if (!isValidServerName(p->serverAddr())) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the request's %s value is not a host name or IPv4 address",
              "server");
        return false;
    }
    // The secondary DNS is checked only when the primary is on, matching how the two are used
    // below.
    if (p->isPrimaryDNSOn() && !isValidDNSAddress(p->getPrimaryDNS())) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the request's %s value is not an IP address",
              "smart_dns1");
        return false;
    }
    if (p->isPrimaryDNSOn() && p->isSecondaryDNSOn() && !isValidDNSAddress(p->getSecondaryDNS())) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the request's %s value is not an IP address",
              "smart_dns2");
        return false;
    }

    CString folder = getWireguardConfigFolder();
    // A folder made here is private to its owner (0700); an existing one keeps its mode.
    if (!FileSystem::DirectoryExists(folder.m_text) && !FileSystem::MakePath(folder.m_text, 0700)) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Could not create the folder: %s", folder.m_text);
        return false;
    }

    // KeyWipe clears the private key buffer on every return path, including the early failures.
    char privateKey[WireguardKeyGen::kBase64Size] = {0};
    char publicKey[WireguardKeyGen::kBase64Size] = {0};
    struct KeyWipe {
        char* key;
        ~KeyWipe() { explicit_bzero(key, WireguardKeyGen::kBase64Size); }
    } wipe{privateKey};

    qjson::value reply;
    int code = -1;
    // At most two rounds: each one makes sure a key pair exists, reads it and registers it. A
    // second round follows only when the first reply code is not 0.
    for (int round = 0; round < 2; ++round) {
        createKeyPairIfNeeded();
        if (!readKeyPair(privateKey, publicKey)) {
            error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: couldn't read the public/private key pair");
            return false;
        }
        info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: AddWGUser with username: %s, pubkey: %s",
             p->authUsername() ? p->authUsername() : "", publicKey);
        reply = qjson::value();
        // Without a registerPeer service the code stays -1, so both rounds fail.
        code = m_services.registerPeer
                   ? m_services.registerPeer(p->authUsername(), p->authPasswd(), publicKey, p->serverAddr(), reply,
                                             p->isTestAPIModeOn())
                   : -1;
        if (code == 0)
            break;
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: invalid wg-add-user api reponse code %d", code);
    }
    if (code != 0)
        return false;

    TunnelSettings settings;
    if (!readRegistrationReply(reply, settings))
        return false;
    // The reply's DNS, or the default, unless the request turns on its own. Primary A with
    // secondary B gives "A, B".
    std::string& dns = settings.dns;
    if (p->isPrimaryDNSOn()) {
        info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: setting the smart dns server: %s", p->getPrimaryDNS());
        if (p->isSecondaryDNSOn())
            dns = std::string(p->getPrimaryDNS()) + ", " + p->getSecondaryDNS();
        else
            dns = p->getPrimaryDNS();
    }

    // The file is written whole, so no earlier value of it stays.
    WireguardConfigFile file(m_configFilePath.m_chars);
    file.adapter().setLocalPrivKey(privateKey);
    file.adapter().setAddress(settings.address.c_str());
    file.adapter().setDNS(dns.c_str());
    file.peer().setServerPublicKey(settings.serverKey.c_str());
    // Routes all IPv4 traffic through the tunnel.
    file.peer().setAllowedIPs("0.0.0.0/0");
    file.peer().setServerEndpoint(p->serverAddr());
    file.peer().setPort(settings.port.c_str());
    if (!file.dumpConfigFile()) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: couldn't save the config file");
        return false;
    }
    // It holds the private key.
    chmod(m_configFilePath.m_chars, 0600);
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wireguard config file was created");
    return true;
}

// A reply that is not a JSON map counts as empty, so it fails at the first required field.
// server_public_key and ip_address are required; dns_address and server_port fall back to defaults
// when absent.
bool WireguardConnector::readRegistrationReply(const qjson::value& reply, TunnelSettings& settings)
{
    // A static empty map lets a non-map reply use the same lookups as a map.
    static const std::map<std::string, std::shared_ptr<qjson::value>> kNoMembers;
    const auto& members = reply.type == qjson::value::type_map ? reply.members : kNoMembers;
    auto field = [&members](const char* name) -> const qjson::value* {
        auto it = members.find(name);
        return it != members.end() && it->second ? it->second.get() : nullptr;
    };
    auto missing = [](const char* name) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wg-add-user response does not contain any %s value",
              name);
        return false;
    };
    auto invalid = [](const char* name) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wg-add-user response has an invalid %s value",
              name);
        return false;
    };

    const qjson::value* serverKeyValue = field("server_public_key");
    if (!serverKeyValue)
        return missing("server_public_key");
    const qjson::value* addressValue = field("ip_address");
    if (!addressValue)
        return missing("ip_address");

    unsigned char keyBytes[WireguardKeyGen::kKeySize];
    // A 44-character base64 text is the encoding of a 32-byte key; it must also decode, or the
    // reply is refused.
    if (!replyText(*serverKeyValue, settings.serverKey) || settings.serverKey.size() != 44
        || !WireguardKeyGen::keyFromBase64(keyBytes, settings.serverKey.c_str()))
        return invalid("server_public_key");
    if (!replyText(*addressValue, settings.address) || !CommandParameters::isValidIPv4(settings.address.c_str()))
        return invalid("ip_address");

    // The default stays when dns_address is absent, but a present and invalid value fails the
    // whole reply.
    settings.dns = kDefaultDNS;
    if (const qjson::value* dnsValue = field("dns_address")) {
        if (!replyText(*dnsValue, settings.dns) || !isValidDNSAddress(settings.dns.c_str()))
            return invalid("dns_address");
    } else {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wg-add-user response does not contain the dns address");
    }

    // An absent port or one of another JSON type, such as a map, keeps the default and is only
    // logged; a string, int or double that fails portFromReply fails the reply. For example
    // "51820" or 51820.0 both give "51820".
    settings.port = kDefaultPort;
    const qjson::value* portValue = field("server_port");
    if (!portValue) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wg-add-user response does not contain the server port");
    } else if (portValue->type == qjson::value::type_string || portValue->type == qjson::value::type_int
               || portValue->type == qjson::value::type_double) {
        int number = 0;
        if (!portFromReply(*portValue, number))
            return invalid("server_port");
        settings.port = std::to_string(number);
    } else {
        error(__FILE__, __FUNCTION__, __LINE__,
              "WireguardConnector: the wg-add-user response server_port has unexpected JSON type");
    }

    return true;
}

// Reloads the existing file and rewrites only its DNS line. An invalid primary DNS falls back to
// the default, and an invalid secondary is dropped.
bool WireguardConnector::updateWireguardConfigFile()
{
    WireguardConfigFile file(m_configFilePath.m_chars);
    if (!file.loadConfigFile())
        return false;
    CommandParameters* p = params();
    std::string dns = kDefaultDNS;
    if (p && p->isPrimaryDNSOn() && isValidDNSAddress(p->getPrimaryDNS())) {
        dns = p->getPrimaryDNS();
        if (p->isSecondaryDNSOn() && isValidDNSAddress(p->getSecondaryDNS()))
            dns += std::string(", ") + p->getSecondaryDNS();
    }
    file.adapter().setDNS(dns.c_str());
    bool saved = file.dumpConfigFile();
    if (saved)
        info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: the wireguard config file was updated");
    else
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: couldn't save the config file");
    return saved;
}

// ---------------------------------------------------------------- wg-quick

int WireguardConnector::wgQuickLimitMs()
{
    // The platform value counts only when positive; otherwise kWgQuickLimitMs applies.
    int shortened = PlatformEnv::wgQuickLimitMs();
    return shortened > 0 ? shortened : kWgQuickLimitMs;
}

bool WireguardConnector::runWgQuick(const char* verb, const char* configPath, const char* logName, int limitMs,
                                    OutputFileRun::Control* control)
{
    // Any missing-params case already gave an empty path, which ends the run here.
    CString tool = getWgQuickToolPath();
    if (tool.IsEmpty())
        return false;
    // The tools folder comes with the request; what root runs from it must
    // be something only root could have put there.
    CString reason;
    if (!TrustedPath::isTrustedFile(tool.m_text, reason)) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Refusing to run %s: %s", tool.m_text,
              reason.m_text ? reason.m_text : "");
        return false;
    }
    // The log folder is made if missing; if making it fails, the run's own result decides.
    std::string folder = SystemPaths::path(SystemPath::LogFolder);
    if (!FileSystem::DirectoryExists(folder.c_str()))
        FileSystem::MakePath(folder.c_str(), 0755);
    std::string output = folder + "/" + logName;
    // Only a result of 0 counts as success. A negative result is logged, as info when the control
    // reports that it was cancelled.
    int result = OutputFileRun::run(tool.m_text, {verb, configPath}, output.c_str(), reason, limitMs, control);
    if (result < 0 && control && control->cancelled())
        info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wg-quick %s was cancelled: %s", verb,
             reason.m_text ? reason.m_text : "");
    else if (result < 0)
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: couldn't run wg-quick: %s",
              reason.m_text ? reason.m_text : "");
    return result == 0;
}

bool WireguardConnector::wgQuickToolUp()
{
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Starting Wireguard Connection Tunnel");
    if (getWgQuickToolPath().IsEmpty())
        return false;
    // The tunnel log path is formed from kLogFolder with a '/' separator.
    CString logPath = CString::FormatStr("%s%c%s_Wireguard.log", kLogFolder, '/', "Velmora");
    LogManager::instance().addLogger(kLogId, logPath.m_text);
    info(__FILE__, __FUNCTION__, __LINE__, kLogId, "Starting the wg-quick tool");
    // Before the tunnel exists: a daemon that ends without its teardown
    // leaves the next one what to take it down with.
    WireguardTunnelRecord::write(m_configFilePath.m_chars, params()->connToolsBinPath());
    // Passing m_upRun lets cancelAttempt end this run from another thread.
    return runWgQuick("up", m_configFilePath.m_chars, "wireguard-up.log", m_upLimitMs.load(), &m_upRun);
}

bool WireguardConnector::wgQuickToolDown(const char* adapterName)
{
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Stopping Wireguard Connection Tunnel");
    if (getWgQuickToolPath().IsEmpty())
        return false;
    ByteArray<1024> configPath;
    // A given adapter name picks its config file in the folder; otherwise the current attempt's
    // path is used.
    if (adapterName && *adapterName) {
        CString folder = getWireguardConfigFolder();
        configPath.Format("%s/%s.conf", folder.m_text, adapterName);
    } else {
        configPath = m_configFilePath.m_chars;
    }
    if (!runWgQuick("down", configPath.m_chars, "wireguard-down.log", m_downLimitMs.load(), nullptr))
        return false;
    // The record is removed only after a successful down, so a failed down leaves it for the next
    // daemon.
    WireguardTunnelRecord::remove(configPath.m_chars);
    return true;
}

// The same up-then-wait steps as connect, without any phase or attempt handling.
bool WireguardConnector::runWireguardService()
{
    if (!wgQuickToolUp()) {
        error(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wg-quick tool failed");
        return false;
    }
    return waitForServiceStarted();
}

// Polls every 100 ms until the interface is shown. elapsedMs counts the pauses rather than clock
// time. Status steps go out at 1000, 2500 and 3500 ms, and the wait gives up once
// kServiceStartLimitMs is reached.
bool WireguardConnector::waitForServiceStarted()
{
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Checking the service status: (Cancel: %d)",
         m_cancelled ? 1 : 0);
    if (m_cancelled)
        return false;
    for (int elapsedMs = 0;; elapsedMs += 100) {
        if (WireguardIpcApi::interfaceShown(m_adapterName.m_chars))
            return true;
        // The equality tests work because elapsedMs moves in steps of 100 and each mark is a
        // multiple of 100.
        if (elapsedMs == 1000)
            updateAndNotifyVPNStatus(CoreEnumTypes::GET_CONFIG);
        else if (elapsedMs == 2500)
            updateAndNotifyVPNStatus(CoreEnumTypes::ASSIGN_IP);
        else if (elapsedMs == 3500)
            updateAndNotifyVPNStatus(CoreEnumTypes::ADD_ROUTES);
        if (elapsedMs >= kServiceStartLimitMs) {
            error(__FILE__, __FUNCTION__, __LINE__,
                  "WireguardConnector: the tunnel %s did not show its interface name within %d s", m_adapterName.m_chars,
                  kServiceStartLimitMs / 1000);
            return false;
        }
        pause(100);
        if (m_cancelled)
            return false;
    }
}

bool WireguardConnector::getTunnelStatus() const
{
    // True when the adapter's interface is not shown.
    return !WireguardIpcApi::interfaceShown(m_adapterName.m_chars);
}

// ---------------------------------------------------------------- monitor check

bool WireguardConnector::checkConnectivity()
{
    // Counts down 17 rounds. A round with no interface runs wg-quick up again; a round with the
    // interface checks for received bytes. With the interface always shown and no bytes, failures
    // reaches 10 after ten rounds and the eleventh returns false before the 17 run out.
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Starting the Connection status check: (Cancel: %d)",
         m_cancelled ? 1 : 0);
    // One count object is reused for every byte read.
    std::unique_ptr<ByteCount> count(new ByteCount());
    if (m_cancelled)
        return false;
    int failures = 0;
    int passesLeft = 17;
    for (;;) {
        if (!WireguardIpcApi::interfaceShown(m_adapterName.m_chars)) {
            info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wireguard tunnel status: %d", 1);
            // A teardown ends this run and waits for this thread before its
            // wg-quick down.
            if (!m_cancelled)
                wgQuickToolUp();
            // The rounds without an interface draw on the same 17-round budget as the byte checks.
            if (--passesLeft == 0) {
                info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Wireguard Connect Timeout");
                return false;
            }
        } else {
            pause(500);
            // Checked before the byte read, so the round after the tenth failure ends the check.
            if (failures > 9) {
                info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wireguard connect failed");
                return false;
            }
            if (ByteCount::getWireguardByteCount(m_adapterName.m_chars, count) && count->bytesReceived() != 0) {
                info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: wireguard connected");
                return true;
            }
            info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: byte counts attempt failed");
            ++failures;
            if (--passesLeft == 0) {
                info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Wireguard Connect Timeout");
                return false;
            }
        }
        // The one-second pause is skipped once cancelled, and the check after it ends the run.
        if (!m_cancelled)
            pause(1000);
        if (m_cancelled)
            return false;
    }
}

// ---------------------------------------------------------------- disconnect

bool WireguardConnector::disconnect()
{
    // Attempt 0 matches any attempt, so a command always reaches the current one.
    return disconnect(dsCommand, nullptr, false, 0);
}

bool WireguardConnector::disconnect(DisconnectSource source, const char* adapterName, bool abnormal,
                                    unsigned int attempt)
{
    return disconnectAttempt(source, adapterName, abnormal, attempt, nullptr);
}

// Decides under m_phaseMutex whether this call tears down, waits for another thread or returns. It
// loops because each wait drops the lock and the phase may have changed by the time it is taken
// again.
bool WireguardConnector::disconnectAttempt(DisconnectSource source, const char* adapterName, bool abnormal,
                                           unsigned int attempt, bool* tornDown)
{
    if (tornDown)
        *tornDown = false;
    // The status is used only for the log line below.
    CoreEnumTypes::ConnectionStatus now = status();
    if (now == CoreEnumTypes::CONNECT_STARTED || now == CoreEnumTypes::CONNECTING)
        info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: Trying to disconnect a connection that is still starting");
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: disconnecting with the Wireguard protocol");
    // Set once this call has left the attempt to another thread and waited.
    bool waited = false;
    std::uint32_t waitedAttempt = 0;
    m_phaseMutex.lock();
    for (;;) {
        std::uint32_t current = m_attempt.load();
        // A stale attempt returns false without cancelling, so an old monitor cannot cancel a
        // newer attempt.
        if (attempt != 0 && attempt != current) {
            m_phaseMutex.unlock();
            info(__FILE__, __FUNCTION__, __LINE__,
                 "WireguardConnector: attempt %u was superseded before cancelling (connector is on %u), not touching the flag",
                 attempt, current);
            return false;
        }
        if (waited && current != waitedAttempt) {
            // The attempt this call waited for is over and another began.
            m_phaseMutex.unlock();
            return true;
        }
        // True only when this thread owns the current connect or teardown.
        bool ownedHere = m_phase != phIdle && pthread_equal(m_owner, pthread_self());
        if (m_phase == phConnecting) {
            // A wg-quick up under way ends now; connect then takes down
            // whatever it had brought up.
            cancelAttempt();
            // Inside this thread's own CONNECTED announcement: tear down here, and connect then
            // finds stillConnecting false and returns true.
            if (ownedHere && m_announcing)
                break;
            // The owner thread, or the monitor, does not wait: it would wait for itself or for a
            // connect that ends by its own checks.
            if (ownedHere || source == dsMonitor) {
                // connect itself ends the attempt when it sees the flag.
                m_phaseMutex.unlock();
                return true;
            }
            m_phaseMutex.unlock();
            waited = true;
            waitedAttempt = current;
            // Waits without the lock until the attempt leaves connecting or a newer one begins,
            // then looks again.
            for (;;) {
                pollSleep();
                Guard guard(m_phaseMutex);
                if (m_phase != phConnecting || m_attempt.load() != current)
                    break;
            }
            m_phaseMutex.lock();
            continue;
        }
        if (m_phase == phUp)
            break;
        // Another thread is tearing down; a non-owner command waits for it to finish and then sees
        // idle with waited set.
        if (m_phase == phTearingDown) {
            if (ownedHere || source == dsMonitor) {
                m_phaseMutex.unlock();
                return true;
            }
            m_phaseMutex.unlock();
            waited = true;
            waitedAttempt = current;
            for (;;) {
                pollSleep();
                Guard guard(m_phaseMutex);
                if (m_phase != phTearingDown)
                    break;
            }
            m_phaseMutex.lock();
            continue;
        }
        // Idle.
        if (waited || source == dsMonitor) {
            // The attempt ended while this call waited (connect saw the
            // cancel, or another teardown reported the final state).
            m_phaseMutex.unlock();
            return true;
        }
        break;
    }
    // The teardown is claimed under the lock, so a second caller waits in the branch above.
    m_phase = phTearingDown;
    m_announcing = false;
    m_owner = pthread_self();
    // The monitor's own wg-quick up, when one runs, ends now.
    cancelAttempt();
    m_phaseMutex.unlock();
    if (tornDown)
        *tornDown = true;
    // Runs without the lock, so observers notified during the teardown may call back in.
    return runTeardown(source, adapterName, abnormal);
}

// Stops the workers, reports removal, runs wg-quick down, pauses, reports the final state and only
// then sets the phase to idle, so no new attempt can begin before the final state is out.
bool WireguardConnector::runTeardown(DisconnectSource source, const char* adapterName, bool abnormal)
{
    // Their run ends before anything of the tunnel goes, and none of them
    // reports anything after the final state.
    stopWorkers();
    updateAndNotifyVPNStatus(CoreEnumTypes::REMOVING_ADAPTER);
    // The result of down is returned, but the phase goes back to idle either way.
    bool result = wgQuickToolDown(adapterName);
    pause(1000);
    info(__FILE__, __FUNCTION__, __LINE__, "WireguardConnector: disconnected Wireguard connection (%d), abnormal: (%d)",
         result ? 1 : 0, abnormal ? 1 : 0);
    // ABNORMALLY_DISCONNECTED is reported only for an abnormal disconnect from the monitor.
    updateAndNotifyVPNStatus(source == dsMonitor && abnormal ? CoreEnumTypes::ABNORMALLY_DISCONNECTED
                                                             : CoreEnumTypes::DISCONNECTED);
    Guard guard(m_phaseMutex);
    m_phase = phIdle;
    return result;
}

// The lock is held during the wipe, so no attempt can begin while the folder is being emptied.
bool WireguardConnector::wipeConfigFolderWhileIdle()
{
    Guard guard(m_phaseMutex);
    if (m_phase != phIdle)
        return false;
    return wipeConfigFolder();
}
