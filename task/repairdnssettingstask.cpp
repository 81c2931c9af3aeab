/*
 * Hands the two copied server texts to the DNS manager, which reverts the settings only when one
 * matches; the step never fails.
 */
#include "task/repairdnssettingstask.h"

#include "util/dnsmanager.h"

RepairDNSSettingsTask::RepairDNSSettingsTask(const char* dns1, const char* dns2)
    : m_dns1(dns1 ? dns1 : ""), m_dns2(dns2 ? dns2 : "")
{
}

bool RepairDNSSettingsTask::execute()
{
    DNSManager::instance()->revertSettingsIfDNSEquals(m_dns1.m_text, m_dns2.m_text);
    return true;
}
