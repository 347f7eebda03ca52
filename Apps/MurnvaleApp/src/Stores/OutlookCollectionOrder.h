// The order in which a mail program lists Outlook mail folders: inbox,
// drafts, sent mail, outbox and archive first, then the user's own folders,
// then deleted mail, junk, conversation history, RSS feeds, sync issues and
// the conflict and failure folders. Only a folder's name and whether it has
// a parent are looked at; the service's order is kept everywhere else.
#pragma once

#include <vector>

#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::app {

struct OutlookCollectionOrder {
    OutlookCollectionOrder() = delete;

    // 0 to 11, lower first; 5 for the user's own folders and every nested one.
    static int priority(const WorkCollection& collection);
    // Whether `a` is listed before `b`: priority, then the names in the
    // current language's file-name order, then the ids by code point.
    static bool before(const WorkCollection& a, const WorkCollection& b);
    // The same members in that order; stable for members that compare equal.
    static std::vector<WorkCollection> sorted(std::vector<WorkCollection> collections);
};

}  // namespace murnvale::app
