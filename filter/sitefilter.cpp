/*
 * Holds a mode number and a list of site names. Copy construction and assignment both go through
 * copy, which returns at once on self-copy.
 */
#include "filter/sitefilter.h"

#include <stdexcept>

SiteFilter::SiteFilter() : m_mode(0) {}

SiteFilter::SiteFilter(const SiteFilter& other) : m_mode(0)
{
    copy(other);
}

SiteFilter& SiteFilter::operator=(const SiteFilter& other)
{
    copy(other);
    return *this;
}

SiteFilter::~SiteFilter() {}

void SiteFilter::copy(const SiteFilter& other)
{
    if (this == &other)
        return;
    m_mode = other.m_mode;
    m_sites = other.m_sites;
}

SiteFilter::FilterMode SiteFilter::mode() const
{
    return m_mode;
}

void SiteFilter::setMode(const FilterMode& mode)
{
    m_mode = mode;
}

void SiteFilter::addSite(const char* name)
{
    // A null name is stored as an empty string, so it still counts in size().
    m_sites.emplace_back(name ? name : "");
}

int SiteFilter::size() const
{
    return int(m_sites.size());
}

const char* SiteFilter::at(int index) const
{
    // Negative indexes are checked before the size_t conversion, so -1 throws instead of wrapping
    // to a huge index.
    if (index < 0 || size_t(index) >= m_sites.size())
        throw std::out_of_range("vector");
    return m_sites[size_t(index)].c_str();
}

void SiteFilter::clear()
{
    m_sites.clear();
}

std::vector<std::string> SiteFilter::sites() const
{
    // Returns a copy of the list.
    return m_sites;
}
