#pragma once

// One network protection. The applied flag lives in memory only: a daemon that
// starts regards every filter as not applied, whatever the system's state.
// Callers serialise apply and revert (FilterManager holds its lock around them).
class Filter {
public:
    Filter();
    // A concrete filter's destructor undoes its system effect when applied.
    virtual ~Filter();

    // adapterName: the connection's adapter name or ""; no filter uses it.
    virtual bool apply(const char* adapterName) = 0;
    virtual bool revert() = 0;
    virtual bool isApplied();

protected:
    bool m_applied;
};
