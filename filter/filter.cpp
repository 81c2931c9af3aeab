/*
 * Every filter starts not applied; isApplied only reads the flag that concrete filters set.
 */
#include "filter/filter.h"

Filter::Filter() : m_applied(false) {}

Filter::~Filter() {}

bool Filter::isApplied()
{
    return m_applied;
}
