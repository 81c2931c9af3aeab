#include "task/savednssettingstask.h"

#include "platform/platformenv.h"
#include "util/dnsmanager.h"
#include "util/network.h"

SaveDNSSettingsTask::SaveDNSSettingsTask() {}

bool SaveDNSSettingsTask::execute()
{
    // Settings read while the network is down could be a broken state.
    if (!Network::isInternetAlive())
        return true;
    if (Network::getHostAddress(PlatformEnv::apiHost().c_str(), Connection::ipAny).empty())
        return true;
    DNSManager* manager = DNSManager::instance();
    manager->recoverDNSSettingsFromSystem();
    manager->dumpDNSSettingsToDisk();
    return true;
}
