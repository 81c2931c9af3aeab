#pragma once

#include <string>

#include "util/nstring.h"

// Which filters are applied on the system: the file "applied-filters" of the
// support folder, root's alone, holding the OR of their ids. The filter
// manager keeps it in step with its filters, so a daemon that ended without
// its teardown leaves it for the next one, which reverts exactly what it
// names. No record means no filter of ours is in force.
class FilterRecord {
public:
    static constexpr const char* kFileName = "applied-filters";

    // The record of the support folder.
    FilterRecord();
    // A record elsewhere, for tests.
    explicit FilterRecord(std::string path);

    const std::string& path() const { return m_path; }

    // Records the mask; 0 removes the record. False, logged, when the folder
    // is not root's alone or the file could not be written.
    bool write(int mask);

    // The mask recorded; false when there is none (reason empty) or when it
    // is not to be believed: not root's alone, in a folder someone else may
    // change, or not a mask (the reason says which).
    bool read(int& mask, CString& reason) const;

    // The text of a record and back: the mask in decimal and a line feed.
    // Only masks of the four filter ids are read; the empty text names none.
    static std::string format(int mask);
    static bool parse(const std::string& text, int& mask);

private:
    std::string folder() const;

    std::string m_path;
};
