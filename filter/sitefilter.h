#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The site list of a connection request. The mode is stored as the request
// gave it; nothing in the daemon interprets it.
class SiteFilter {
public:
    typedef std::uint32_t FilterMode;

    SiteFilter();
    SiteFilter(const SiteFilter& other);
    SiteFilter& operator=(const SiteFilter& other);
    ~SiteFilter();

    void copy(const SiteFilter& other);

    FilterMode mode() const;
    void setMode(const FilterMode& mode);

    void addSite(const char* name);
    int size() const;
    // Throws std::out_of_range for an index outside the list.
    const char* at(int index) const;
    void clear();
    std::vector<std::string> sites() const;

    FilterMode m_mode;
    std::vector<std::string> m_sites;
};
