#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The application list of a connection request. The mode is stored as the
// request gave it; nothing in the daemon interprets it.
class AppFilter {
public:
    typedef std::uint32_t FilterMode;

    AppFilter();
    AppFilter(const AppFilter& other);
    AppFilter& operator=(const AppFilter& other);
    ~AppFilter();

    void copy(const AppFilter& other);

    FilterMode mode() const;
    void setMode(const FilterMode& mode);

    void addApp(const char* name);
    int size() const;
    // Throws std::out_of_range for an index outside the list.
    const char* at(int index) const;
    void clear();

    FilterMode m_mode;
    std::vector<std::string> m_apps;
};
