/*
 * A plain holder of a mode word and a list of application names that copies member by member; the
 * names are kept as copies of the texts given.
 */
#include "filter/appfilter.h"

#include <stdexcept>

AppFilter::AppFilter() : m_mode(0) {}

AppFilter::AppFilter(const AppFilter& other) : m_mode(0)
{
    copy(other);
}

AppFilter& AppFilter::operator=(const AppFilter& other)
{
    copy(other);
    return *this;
}

AppFilter::~AppFilter() {}

void AppFilter::copy(const AppFilter& other)
{
    // Self-assignment returns at once and leaves the list as it is.
    if (this == &other)
        return;
    m_mode = other.m_mode;
    m_apps = other.m_apps;
}

AppFilter::FilterMode AppFilter::mode() const
{
    return m_mode;
}

void AppFilter::setMode(const FilterMode& mode)
{
    m_mode = mode;
}

void AppFilter::addApp(const char* name)
{
    // A null name is stored as an empty entry, so size still counts it.
    m_apps.emplace_back(name ? name : "");
}

int AppFilter::size() const
{
    return int(m_apps.size());
}

const char* AppFilter::at(int index) const
{
    // Negative indices are caught before the unsigned compare against the list size.
    if (index < 0 || size_t(index) >= m_apps.size())
        throw std::out_of_range("vector");
    return m_apps[size_t(index)].c_str();
}

void AppFilter::clear()
{
    m_apps.clear();
}
