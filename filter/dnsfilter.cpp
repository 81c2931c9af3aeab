/*
 * Tracks only the applied flag: apply clears it, sets it and returns true every time, and revert
 * clears it.
 */
#include "filter/dnsfilter.h"

DNSFilter::DNSFilter() {}

DNSFilter::~DNSFilter()
{
    m_applied = false;
}

bool DNSFilter::apply(const char*)
{
    revert();
    m_applied = true;
    return true;
}

bool DNSFilter::revert()
{
    m_applied = false;
    return true;
}

bool DNSFilter::addFilters()
{
    return true;
}
