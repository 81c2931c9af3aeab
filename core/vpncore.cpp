#include "core/vpncore.h"

#include <curl/curl.h>

#include "core/commandparameters.h"
#include "core/connectioninfo.h"
#include "protocol/connectorfactory.h"
#include "protocol/vpnconnector.h"

VPNCore::PendingParams::PendingParams() : owner(nullptr) {}
VPNCore::PendingParams::PendingParams(const Subject* o, std::unique_ptr<CommandParameters> p)
    : owner(o), params(std::move(p))
{
}
VPNCore::PendingParams::PendingParams(PendingParams&&) noexcept = default;
VPNCore::PendingParams& VPNCore::PendingParams::operator=(PendingParams&&) noexcept = default;
VPNCore::PendingParams::~PendingParams() = default;

VPNCore::CommandObserver::CommandObserver() : m_owner(nullptr) {}
VPNCore::CommandObserver::~CommandObserver() {}
void VPNCore::CommandObserver::update(Subject*, void*) {}

VPNCore* VPNCore::instance()
{
    static VPNCore core;
    return &core;
}

VPNCore::VPNCore(bool)
    : m_dnsCheckInterval(DEFAULT_DNS_CHECK_INTERVAL_US), m_deferRetryMs(DEFAULT_DEFER_RETRY_MS),
      m_maxDeferrals(DEFAULT_MAX_DEFERRALS), m_terminateWaitMs(DEFAULT_TERMINATE_WAIT_MS),
      m_connectionInfo(new ConnectionInfo()), m_lastDNSCheck(0), m_deferrals(0), m_curlInitialized(false),
      m_terminated(false)
{
    m_commandObserver.m_owner = this;
}

VPNCore::~VPNCore() {}

void VPNCore::invokeCommand(const char*) {}
GuardedPtr<ConnectionInfo> VPNCore::getConnectionInfo()
{
    return GuardedPtr<ConnectionInfo>(m_connectionInfo.get(), &m_connectionInfoMutex);
}
GuardedPtr<std::vector<std::string>> VPNCore::getCommandQueue()
{
    return GuardedPtr<std::vector<std::string>>(&m_commandQueue, &m_commandQueueMutex);
}
GuardedPtr<std::vector<Command*>> VPNCore::getActiveCommands()
{
    return GuardedPtr<std::vector<Command*>>(&m_activeCommands, &m_activeCommandsMutex);
}
GuardedPtr<std::vector<Command*>> VPNCore::getFinishedCommands()
{
    return GuardedPtr<std::vector<Command*>>(&m_finishedCommands, &m_finishedCommandsMutex);
}
VPNConnector* VPNCore::getConnector(CoreEnumTypes::VPNProto) { return nullptr; }
int VPNCore::countActiveCommands(const std::vector<std::type_index>&) { return 0; }
void VPNCore::cleanFinishedCommands() {}
void VPNCore::checkAndFixDNSSettings() {}
int VPNCore::parseCommandFromJSON(const char*) { return -1; }
std::string VPNCore::maskCredentials(const char* text) { return text ? text : ""; }
void VPNCore::run() {}
void VPNCore::stop() { Thread::stop(); }
void VPNCore::terminate() {}
void VPNCore::sendMessage(qjson::value&, bool) {}
void VPNCore::notifyError(CoreEnumTypes::NotifycationType, const char*) {}
void VPNCore::processHealthStatus() {}
void VPNCore::processGetVPNStateResponse(void*) {}
void VPNCore::processGetFirewallStateResponse(void*) {}
void VPNCore::processGetIPv6StateResponse(void*) {}
void VPNCore::processCleanWGFolderResponse(void*) {}
void VPNCore::processVPNCommandResponse(void* event) { processVPNCommandResponse(event, nullptr); }
void VPNCore::processVPNCommandResponse(void*, const Subject*) {}
void VPNCore::dispatch(const std::string&, int) {}
bool VPNCore::processConnect(const std::string&) { return false; }
void VPNCore::processReconnect(const std::string&) {}
void VPNCore::startCommand(Command*, std::unique_ptr<CommandParameters>) {}
void VPNCore::answerQueuedHealthChecks() {}
void VPNCore::dropPendingOf(const Subject*) {}
bool VPNCore::hasCommandThreadsRunning() { return false; }

char* splitByteCount(char*, char) { return nullptr; }
